// Walks a fastText model file (format version 11 or 12) before libfasttext parses it.
//
// libfasttext trusts its input: a length field read from a damaged or wrongly decrypted file
// becomes an allocation of that size, a missing word terminator an endless read, a matrix of the
// wrong shape a read past its end at prediction time. The walk checks every field against the
// bytes that are really there and against the other fields, so that what reaches the parser is
// a model that it can load and run safely.
#pragma once

#include <cstddef>
#include <string>

namespace brannel {

// True when the bytes hold one whole, consistent fastText model; otherwise why says what is wrong.
bool check_model(const char* data, size_t size, std::string& why);

}  // namespace brannel
