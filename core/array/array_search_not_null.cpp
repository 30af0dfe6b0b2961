/*
 * Compiles the `NotNull` kernels only, without the five-argument finders.
 */
#include "core/array/array_search_instances.hpp"

namespace ombix {

OMBIX_INSTANTIATE_CONDITION(NotNull)

} // namespace ombix
