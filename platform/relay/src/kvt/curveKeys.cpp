#include <orka/relay/curveKeys.hpp>

#include <orka/relay/relayException.hpp>

#include <zmq.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace orka::relay::curve {

namespace {

constexpr std::size_t keyLength = 40;

bool isNameCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_' || c == '@';
}

void checkName(const std::string& name, const std::string& where) {
    if (name.empty() || name.size() > 64 || !std::all_of(name.begin(), name.end(), isNameCharacter)) {
        throw RelayException("The key name '" + name + "'" + where +
                             " must be 1 to 64 letters, digits or the characters . - _ @");
    }
}

// The words of each line that is neither blank nor a comment, with its line number.
std::vector<std::pair<int, std::vector<std::string>>> entriesOf(const std::filesystem::path& path) {
    std::ifstream file(path);
    if (!file) {
        throw RelayException("Cannot read the key file '" + path.string() + "'");
    }
    std::vector<std::pair<int, std::vector<std::string>>> entries;
    int number = 0;
    for (std::string line; std::getline(file, line);) {
        ++number;
        std::istringstream words(line);
        std::vector<std::string> entry;
        for (std::string word; words >> word;) {
            entry.push_back(word);
        }
        if (!entry.empty() && !entry.front().starts_with('#')) {
            entries.emplace_back(number, std::move(entry));
        }
    }
    return entries;
}

std::string lineOf(const std::filesystem::path& path, int number) {
    return " (" + path.string() + ", line " + std::to_string(number) + ")";
}

void writeNewFile(const std::filesystem::path& path, const std::string& content, mode_t mode) {
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    bool written = descriptor >= 0 && ::write(descriptor, content.data(), content.size()) ==
                                          static_cast<ssize_t>(content.size());
    const int error = errno;
    written = descriptor >= 0 && ::close(descriptor) == 0 && written;
    if (!written) {
        throw RelayException("Cannot write the new key file '" + path.string() + "' (" + std::strerror(error) +
                             "); an existing key file is never overwritten");
    }
}

}  // namespace

void checkKey(const std::string& key, const std::string& what) {
    std::array<std::uint8_t, 32> decoded{};
    if (key.size() != keyLength || zmq_z85_decode(decoded.data(), key.c_str()) == nullptr) {
        throw RelayException(what + " must be a CURVE key of 40 Z85 characters, not '" + key + "'");
    }
}

KeyPair generateKeyPair(const std::string& name) {
    checkName(name, "");
    std::array<char, keyLength + 1> publicKey{};
    std::array<char, keyLength + 1> secretKey{};
    if (zmq_curve_keypair(publicKey.data(), secretKey.data()) != 0) {
        throw RelayException("Cannot make a CURVE key pair: this ZeroMQ library is built without CURVE");
    }
    return KeyPair{PublicKey{publicKey.data(), name}, secretKey.data()};
}

void writeKeyFiles(const KeyPair& pair, const std::filesystem::path& directory) {
    const std::string& name = pair.publicKey.name;
    writeNewFile(directory / (name + ".key"),
                 "# The CURVE secret key of '" + name + "': keep it on its host, readable by its owner only.\n"
                 "secret " + pair.secretKey + " " + name + "\n",
                 S_IRUSR | S_IWUSR);
    writeNewFile(directory / (name + ".pub"), publicKeyLine(pair.publicKey) + "\n",
                 S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH);
}

KeyPair readSecretKeyFile(const std::filesystem::path& path) {
    const auto entries = entriesOf(path);
    if (entries.size() != 1 || entries.front().second.size() != 3 || entries.front().second[0] != "secret") {
        throw RelayException("The secret key file '" + path.string() +
                             "' must hold one line 'secret KEY NAME', as zorixKeys writes it");
    }
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || (status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        throw RelayException("The secret key file '" + path.string() +
                             "' can be read by other users; make it private: chmod 600 " + path.string());
    }
    const auto& [number, words] = entries.front();
    checkKey(words[1], "The secret key" + lineOf(path, number));
    checkName(words[2], lineOf(path, number));
    std::array<char, keyLength + 1> publicKey{};
    if (zmq_curve_public(publicKey.data(), words[1].c_str()) != 0) {
        throw RelayException("Cannot derive the public key of '" + path.string() +
                             "': this ZeroMQ library is built without CURVE");
    }
    return KeyPair{PublicKey{publicKey.data(), words[2]}, words[1]};
}

std::vector<PublicKey> readPublicKeys(const std::filesystem::path& path) {
    std::vector<PublicKey> keys;
    for (const auto& [number, words] : entriesOf(path)) {
        if (words.size() != 2) {
            throw RelayException("A public key entry must be 'KEY NAME'" + lineOf(path, number));
        }
        checkKey(words[0], "The public key" + lineOf(path, number));
        checkName(words[1], lineOf(path, number));
        keys.push_back(PublicKey{words[0], words[1]});
    }
    return keys;
}

PublicKey readPublicKeyFile(const std::filesystem::path& path) {
    std::vector<PublicKey> keys = readPublicKeys(path);
    if (keys.size() != 1) {
        throw RelayException("The public key file '" + path.string() + "' must hold one key, not " +
                             std::to_string(keys.size()));
    }
    return keys.front();
}

std::string publicKeyLine(const PublicKey& key) { return key.key + " " + key.name; }

}  // namespace orka::relay::curve
