// The public key of the release signature targets, shared by those that
// check a signature.
#pragma once

#include <string_view>

namespace {

// A P-521 key whose private half signed the saved inputs (and nothing else).
constexpr std::string_view kPublicKey = R"(-----BEGIN PUBLIC KEY-----
MIGbMBAGByqGSM49AgEGBSuBBAAjA4GGAAQBmLUyf8cd4QU859f6c3A4YQ0mbp7j
qg05FiTgo8i2VivPBnFHeItSGP03nBKEZ/C+KzaL9pI21n1xp57dI1C1I+EBDn7k
urNgM8DSvc+2QuISSuoXyfSfq4Qy/lj+tgwLOcLR/Bs6bIp5XkyscRUAaIYwhkwx
NhLuSDNKxRF7JErWwvY=
-----END PUBLIC KEY-----
)";

}  // namespace
