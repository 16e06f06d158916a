// Base64 in the two alphabets of RFC 4648: the standard one with padding
// (monitoring packets in capture files and queue envelopes) and the URL-safe
// one without padding (JWTs, JWK members).
#pragma once

#include <string>
#include <string_view>
#include <vector>
#include <cstdint>

#include "common/error.h"

namespace corvane::common {

std::string Base64Encode(std::string_view data);

// Decodes padded standard base64. Line breaks (CR, LF) are skipped; any other
// byte outside the alphabet, missing or misplaced padding, or a truncated
// final group is an error "illegal base64 data at input byte N", N being the
// offending byte, the first "=" of bad padding, the start of a truncated
// group, or the input's length when padding is cut short.
Result<std::string> Base64Decode(std::string_view text);

// The same decoding into a byte buffer, replacing its content: what packet
// sources hand to the parser without another copy.
Status Base64DecodeInto(std::string_view text, std::vector<uint8_t>& out);

std::string Base64URLEncode(std::string_view data);

// Decodes unpadded URL-safe base64 ("-" and "_"). Line breaks are skipped;
// "=" or any other byte outside the alphabet is an error, as is a final
// group of a single character.
Result<std::string> Base64URLDecode(std::string_view text);

}  // namespace corvane::common
