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

// Where the walk reads a model from, front to back.
class model_source {
public:
    virtual ~model_source() = default;
    // Up to size bytes into buffer; 0 at the end or when nothing more can be read (the walk then
    // finds the model short).
    virtual size_t read(char* buffer, size_t size) = 0;
    // Passes over size bytes; returns how many it passed. Sources that can seek do better.
    virtual size_t skip(size_t size);
};

// True when the bytes hold one whole, consistent fastText model; otherwise why says what is wrong.
bool check_model(const char* data, size_t size, std::string& why);

// The same walk over a model of size bytes read from source, in memory of a few pages whatever
// the model's size.
bool check_model(model_source& source, size_t size, std::string& why);

}  // namespace brannel
