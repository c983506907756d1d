/*
 * Explicitly instantiates cut_windows for each element type listed by QTZ_WINDOW_FOR_EACH_TYPE,
 * giving callers linkable copies.
 */
#include "qtz/window/windowing.hpp"

namespace qtz::window {

#define QTZ_WINDOW_INSTANTIATE(T) \
  template Index cut_windows<T>(const ConstView<T>&, const WindowSpec&, const WindowBlocks<T>&);
QTZ_WINDOW_FOR_EACH_TYPE(QTZ_WINDOW_INSTANTIATE)
#undef QTZ_WINDOW_INSTANTIATE

}  // namespace qtz::window
