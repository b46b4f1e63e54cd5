/*
 * Keeps the failure for an oversized hash out of the inlined assign.
 */
#include "protocol/blockhash.h"

#include "base/error.h"

namespace tw::protocol {

void BlockHash::tooLong() { base::Bug("block hash longer than 32 bytes"); }

}  // namespace tw::protocol
