#include "bind.hpp"
#include "convert.hpp"

namespace ovik::py {

void bind_modeling(nb::module_) {}

}  // namespace ovik::py
