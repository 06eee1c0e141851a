#include "bind.hpp"
#include "convert.hpp"

namespace ovik::py {

void bind_nesting(nb::module_) {}

}  // namespace ovik::py
