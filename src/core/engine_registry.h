// The live engines of the process. Every binding resolves a handle here, so a handle that was
// never returned or was already deleted is refused instead of dereferenced.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/engine_base.h"

namespace orlith {

// A reference to a live engine. Whichever reference goes last destroys the engine, on any thread:
// the destruction takes the interpreter lock itself (the engine releases interpreter objects).
using engine_ref = std::shared_ptr<C_engine_base>;

// Registers a ready engine and returns its handle: a number never handed out before in this
// process, so a stale handle can only ever be refused, never reach another engine.
int64_t register_engine(std::unique_ptr<C_engine_base> engine);

// The engine behind a handle, or null. The reference keeps the engine alive for the caller's call
// even if another thread deletes the handle meanwhile.
engine_ref find_engine(int64_t handle);

// The same for a host's entry point: null after the Error line of a 0 or unknown handle.
engine_ref engine_of(const char* caller, int64_t handle);

// Removes the handle; returns the engine (null for an unknown handle).
engine_ref unregister_engine(int64_t handle);

// Removes every engine (interpreter shutdown).
std::vector<engine_ref> unregister_all_engines();

}  // namespace orlith
