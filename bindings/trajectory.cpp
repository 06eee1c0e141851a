#include "bind.hpp"
#include "convert.hpp"

namespace ovik::py {

void bind_trajectory(nb::module_) {}

}  // namespace ovik::py
