#include "qtz/window/flatten.hpp"

namespace qtz::window {

#define QTZ_FLATTEN_INSTANTIATE(T)                                                            \
  template Index flatten_windows<T>(const TableView<T>&, const Index*, Index, const Index*,  \
                                    Index, Index, Index, Index, T*);                          \
  template Index flatten_lags<T, double>(const TableView<T>&, const Index*, const Index*,    \
                                         Index, const Index*, Index, Index, Index, Index,    \
                                         double*);
QTZ_WINDOW_FOR_EACH_TYPE(QTZ_FLATTEN_INSTANTIATE)
#undef QTZ_FLATTEN_INSTANTIATE

}  // namespace qtz::window
