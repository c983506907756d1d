/*
 * Explicitly instantiates the templates localized_rows and difference_rows for each element type
 * that QTZ_WINDOW_FOR_EACH_TYPE hands to the macro, so that other translation units can link to
 * these copies.
 */
#include "qtz/window/stacked.hpp"

namespace qtz::window {

#define QTZ_STACKED_INSTANTIATE(T)                                                      \
  template Index localized_rows<T>(const ConstView<T>&, const WindowSpec&, OutSpan<T>,  \
                                   OutSpan<T>);                                         \
  template Index difference_rows<T>(const ConstView<T>&, const WindowSpec&, OutSpan<T>, \
                                    OutSpan<T>, OutSpan<T>);
QTZ_WINDOW_FOR_EACH_TYPE(QTZ_STACKED_INSTANTIATE)
#undef QTZ_STACKED_INSTANTIATE

}  // namespace qtz::window
