/*
 * Builds the message for an out-of-range list index.
 */
#include "common/errors.h"

namespace x10 {

EListError EListError::indexOutOfBounds(long long index)
{
    return EListError("List index out of bounds (" + std::to_string(index) + ")");
}

}  // namespace x10
