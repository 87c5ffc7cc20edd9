/*
 * Wipes through OpenSSL's OPENSSL_cleanse; null data or zero size does nothing.
 */
#include "common/secure_wipe.h"

#include <openssl/crypto.h>

namespace orlith {

void secure_wipe(void* data, size_t size) {
    if (data && size) OPENSSL_cleanse(data, size);
}

}  // namespace orlith
