#include "bind.hpp"
#include "convert.hpp"

namespace ovik::py {

void bind_door(nb::module_) {}

}  // namespace ovik::py
