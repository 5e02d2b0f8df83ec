// CURVE key pairs and lists of allowed public keys, kept in text files of Z85 keys.
//
//   NAME.pub, and an allow-list:  one "KEY NAME" per line ('#' starts a comment line)
//   NAME.key:                     "secret KEY NAME", readable by its owner only
//
// A KEY is 40 characters of Z85, ZeroMQ's text form of a 32-byte CURVE key; a NAME is letters,
// digits and ".-_@". An allow-list is the concatenation of the .pub files of the allowed clients.
#pragma once

#include <orka/relay/export.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace orka::relay::curve {

struct PublicKey {
    std::string key;
    std::string name;
};

struct KeyPair {
    PublicKey publicKey;
    std::string secretKey;
};

// A new random pair. Throws RelayException for a name that is not a NAME as above.
ORKA_RELAY_API KeyPair generateKeyPair(const std::string& name);

// Writes DIRECTORY/NAME.key (mode 600) and DIRECTORY/NAME.pub; throws RelayException when either
// exists already or cannot be written.
ORKA_RELAY_API void writeKeyFiles(const KeyPair& pair, const std::filesystem::path& directory);

// Every file is read only when it is a regular file of at most 64 KiB (an allow-list: 1 MiB), owned
// by this user or root and writable by its owner only; errors never show a secret key.
//
// Reads a NAME.key file. Throws RelayException for a file that is missing, malformed, or readable by
// users other than its owner.
ORKA_RELAY_API KeyPair readSecretKeyFile(const std::filesystem::path& path);

// Reads the keys of a .pub file or an allow-list; throws RelayException naming the file and the line
// of an entry that is not "KEY NAME".
ORKA_RELAY_API std::vector<PublicKey> readPublicKeys(const std::filesystem::path& path);

// The single key of a .pub file; throws RelayException unless it holds exactly one.
ORKA_RELAY_API PublicKey readPublicKeyFile(const std::filesystem::path& path);

// Throws RelayException naming `what` unless `key` is 40 characters of Z85.
ORKA_RELAY_API void checkKey(const std::string& key, const std::string& what);

// "KEY NAME", the line of a .pub file.
ORKA_RELAY_API std::string publicKeyLine(const PublicKey& key);

}  // namespace orka::relay::curve
