// The live engines of the process. Every binding resolves a handle here, so a handle that was
// never returned or was already deleted is refused instead of dereferenced.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/engine_base.h"

namespace orlith {

using engine_ref = std::shared_ptr<C_engine_base>;

// Registers a ready engine; the handle is the engine's address.
int64_t register_engine(std::unique_ptr<C_engine_base> engine);

// The engine behind a handle, or null. The reference keeps the engine alive for the caller's call
// even if another thread deletes the handle meanwhile. Drop it with the interpreter lock held:
// the last reference destroys the engine, which releases interpreter objects.
engine_ref find_engine(int64_t handle);

// Removes the handle; returns the engine (null for an unknown handle).
engine_ref unregister_engine(int64_t handle);

// Removes every engine (interpreter shutdown).
std::vector<engine_ref> unregister_all_engines();

}  // namespace orlith
