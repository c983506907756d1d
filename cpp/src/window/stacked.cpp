#include "qtz/window/stacked.hpp"

namespace qtz::window {

#define QTZ_STACKED_INSTANTIATE(T)                                                            \
  template Index localized_rows<T>(const TableView<T>&, const Index*, Index, const Index*,   \
                                   Index, Index, Index, Index, T*, T*);                       \
  template Index difference_rows<T>(const TableView<T>&, const Index*, Index, Index, Index,  \
                                    Index, T*, T*, T*);
QTZ_WINDOW_FOR_EACH_TYPE(QTZ_STACKED_INSTANTIATE)
#undef QTZ_STACKED_INSTANTIATE

}  // namespace qtz::window
