/*
 * Instantiates the flatten_windows and flatten_lags templates for each element type listed by
 * QTZ_WINDOW_FOR_EACH_TYPE; the lag variant writes doubles whatever the input type.
 */
#include "qtz/window/flatten.hpp"

namespace qtz::window {

#define QTZ_FLATTEN_INSTANTIATE(T)                                                          \
  template Index flatten_windows<T>(const ConstView<T>&, const WindowSpec&, OutSpan<T>);    \
  template Index flatten_lags<T, double>(const ConstView<T>&, const WindowSpec&, IndexSpan, \
                                         OutSpan<double>);
QTZ_WINDOW_FOR_EACH_TYPE(QTZ_FLATTEN_INSTANTIATE)
#undef QTZ_FLATTEN_INSTANTIATE

}  // namespace qtz::window
