/*
 * Makes CURVE key pairs, writes them to files and reads them back, refusing files that are
 * misplaced, too large or open to other users. Reading passes through the same steps for a secret
 * key and for a list of public ones: the file is opened and checked, read within a bound, split
 * into numbered lines of words, and each key and name is validated. What the writing functions
 * produce is in the format the reading ones accept. No state is kept between calls, and failures
 * are reported as a RelayException.
 */
#include <orka/relay/curveKeys.hpp>

#include <orka/relay/relayException.hpp>

#include <zorix/commonServices/escape.hpp>

#include <zmq.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <sstream>

namespace orka::relay::curve {

namespace {

// Z85 writes 4 bytes as 5 characters, so a 32-byte key takes 32 / 4 * 5 = 40. Buffers that ZeroMQ
// fills need one more for the terminating zero.
constexpr std::size_t keyLength = 40;
// Bounds on what is read, so that a wrong path (a device, a log) fails at once: a key file holds one
// line, an allow-list some thousand.
constexpr std::size_t keyFileBytes = 64 * 1024;
constexpr std::size_t keyListBytes = 1024 * 1024;

using zorix::componentFramework::EscapeControlCharacters;

// Compares ASCII ranges, so the locale has no say. Leaving out the slash and white space lets a
// name serve as a file name and as a single word of a key line.
bool isNameCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_' || c == '@';
}

// `where` is put into the message right after the name: empty for a name given by a caller, or the
// text of lineOf for one read from a file.
void checkName(const std::string& name, const std::string& where) {
    if (name.empty() || name.size() > 64 || !std::all_of(name.begin(), name.end(), isNameCharacter)) {
        throw RelayException("The key name '" + EscapeControlCharacters(name) + "'" + where +
                             " must be 1 to 64 letters, digits or the characters . - _ @");
    }
}

// Owns an open file, so that it is closed on every way out of readKeyFile, including the
// exceptions. A negative number, from a failed open, is left alone.
struct Descriptor {
    explicit Descriptor(int number) : number(number) {}
    ~Descriptor() {
        if (number >= 0) {
            ::close(number);
        }
    }
    // A copy would close the same number twice, the second time perhaps on a file opened since.
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int number;
};

enum class Secrecy { otherUsersMayRead, ownerOnly };

// Refuses a file that another user could change, or read when it must be private: the checks look
// at the open file, so that they hold for what is read.
void checkAccess(const std::filesystem::path& path, const struct stat& status, Secrecy secrecy) {
    // Opening a directory, device or FIFO for reading can succeed, so the type has to be checked
    // before anything is read.
    if (!S_ISREG(status.st_mode)) {
        throw RelayException("The key file '" + path.string() + "' is not a regular file");
    }
    // Root's files are accepted as well, since root could change any file anyway.
    if (status.st_uid != ::geteuid() && status.st_uid != 0) {
        throw RelayException("The key file '" + path.string() + "' belongs to another user (uid " +
                             std::to_string(status.st_uid) + "), who could change it; give it to this user: chown " +
                             std::to_string(::geteuid()) + " " + path.string());
    }
    // Any permission bit for group or others is too much here: 0640 leaves 0040 under the mask and
    // is refused, 0600 leaves nothing. Tested before the write bits, so that a secret file gets
    // the stricter advice.
    if (secrecy == Secrecy::ownerOnly && (status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        throw RelayException("The secret key file '" + path.string() +
                             "' can be read by other users; make it private: chmod 600 " + path.string());
    }
    // Reading by others is fine at this point: 0644 passes, 0664 is refused for its group write
    // bit.
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        throw RelayException("The key file '" + path.string() +
                             "' can be changed by other users; make it writable by its owner only: chmod go-w " +
                             path.string());
    }
}

std::string readKeyFile(const std::filesystem::path& path, std::size_t maxBytes, Secrecy secrecy) {
    // Non-blocking, so that opening a FIFO by mistake does not wait for a writer.
    const Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat status {};
    // fstat runs only on a descriptor that was opened, so errno belongs to whichever of the two
    // calls failed.
    if (file.number < 0 || ::fstat(file.number, &status) != 0) {
        throw RelayException("Cannot read the key file '" + path.string() + "' (" + std::strerror(errno) + ")");
    }
    checkAccess(path, status, secrecy);
    std::string content(maxBytes + 1, '\0');
    std::size_t filled = 0;
    // One byte more than allowed is read, so that a larger file is told apart from one at the bound.
    while (filled < content.size()) {
        // A read may return less than was asked for, so the loop goes on until the end of the file
        // (0) or a full buffer.
        const ssize_t count = ::read(file.number, content.data() + filled, content.size() - filled);
        if (count < 0) {
            throw RelayException("Cannot read the key file '" + path.string() + "' (" + std::strerror(errno) + ")");
        }
        if (count == 0) {
            break;
        }
        filled += static_cast<std::size_t>(count);
    }
    // Only reached with the extra byte filled: a file of exactly maxBytes passes, one byte more is
    // refused.
    if (filled > maxBytes) {
        throw RelayException("The key file '" + path.string() + "' is larger than " + std::to_string(maxBytes) +
                             " bytes, more than a key file holds; is it the right file?");
    }
    content.resize(filled);
    return content;
}

// The words of each line that is neither blank nor a comment, with its line number.
std::vector<std::pair<int, std::vector<std::string>>> entriesOf(const std::string& content) {
    std::istringstream file(content);
    std::vector<std::pair<int, std::vector<std::string>>> entries;
    int number = 0;
    for (std::string line; std::getline(file, line);) {
        // Counted before blank lines and comments are skipped, so that messages give the line an
        // editor shows: an entry after a comment and a blank line is number 3.
        ++number;
        std::istringstream words(line);
        std::vector<std::string> entry;
        for (std::string word; words >> word;) {
            entry.push_back(word);
        }
        // A comment is recognised by its first word only; a '#' further along the line is part of
        // an ordinary word.
        if (!entry.empty() && !entry.front().starts_with('#')) {
            entries.emplace_back(number, std::move(entry));
        }
    }
    return entries;
}

// The length is compared first: 40 characters decode to exactly the 32 bytes of the array, and a
// longer text would be written past its end.
bool isKey(const std::string& key) {
    std::array<std::uint8_t, 32> decoded{};
    return key.size() == keyLength && zmq_z85_decode(decoded.data(), key.c_str()) != nullptr;
}

// Starts with a space, as it is appended directly to a word of the message.
std::string lineOf(const std::filesystem::path& path, int number) {
    return " (" + path.string() + ", line " + std::to_string(number) + ")";
}

// O_EXCL makes the creation fail when the path exists, in one step with the check. The mode
// applies from creation on, so a secret file is at no moment readable by others.
void writeNewFile(const std::filesystem::path& path, const std::string& content, mode_t mode) {
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    bool written = descriptor >= 0 && ::write(descriptor, content.data(), content.size()) ==
                                          static_cast<ssize_t>(content.size());
    // Saved before close, which may change errno.
    const int error = errno;
    // close stands before `written` in the condition, so that the descriptor is closed after a
    // failed write too, and an error reported only by close still counts.
    written = descriptor >= 0 && ::close(descriptor) == 0 && written;
    if (!written) {
        throw RelayException("Cannot write the new key file '" + path.string() + "' (" + std::strerror(error) +
                             "); an existing key file is never overwritten");
    }
}

}  // namespace

// Quotes the refused text in its message, so it is for public keys; readSecretKeyFile calls isKey
// itself instead. `what` begins the sentence.
void checkKey(const std::string& key, const std::string& what) {
    if (!isKey(key)) {
        throw RelayException(what + " must be a CURVE key of 40 Z85 characters, not '" + EscapeControlCharacters(key) +
                             "'");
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
    // The secret file goes first: if one of that name exists, the call ends before the public file
    // is touched.
    writeNewFile(directory / (name + ".key"),
                 "# The CURVE secret key of '" + name + "': keep it on its host, readable by its owner only.\n"
                 "secret " + pair.secretKey + " " + name + "\n",
                 S_IRUSR | S_IWUSR);
    writeNewFile(directory / (name + ".pub"), publicKeyLine(pair.publicKey) + "\n",
                 S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH);
}

KeyPair readSecretKeyFile(const std::filesystem::path& path) {
    const auto entries = entriesOf(readKeyFile(path, keyFileBytes, Secrecy::ownerOnly));
    // The counts are tested before the words are looked at, so an empty file or a short line fails
    // here and the indexes below are valid.
    if (entries.size() != 1 || entries.front().second.size() != 3 || entries.front().second[0] != "secret") {
        throw RelayException("The secret key file '" + path.string() +
                             "' must hold one line 'secret KEY NAME', as zorixKeys writes it");
    }
    const auto& [number, words] = entries.front();
    // The text of a secret key is never shown, not even in part.
    if (!isKey(words[1])) {
        throw RelayException("The secret key" + lineOf(path, number) +
                             " must be a CURVE key of 40 Z85 characters, as zorixKeys writes it");
    }
    checkName(words[2], lineOf(path, number));
    // The public key is computed from the secret one, not read from a file, so the two halves of
    // the pair cannot disagree.
    std::array<char, keyLength + 1> publicKey{};
    if (zmq_curve_public(publicKey.data(), words[1].c_str()) != 0) {
        throw RelayException("Cannot derive the public key of '" + path.string() +
                             "': this ZeroMQ library is built without CURVE");
    }
    return KeyPair{PublicKey{publicKey.data(), words[2]}, words[1]};
}

// Entries keep the order of the file and repeated ones are kept; a file with only comments gives
// an empty list. The first bad entry fails the whole read.
std::vector<PublicKey> readPublicKeys(const std::filesystem::path& path) {
    std::vector<PublicKey> keys;
    for (const auto& [number, words] : entriesOf(readKeyFile(path, keyListBytes, Secrecy::otherUsersMayRead))) {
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

// The entry format readPublicKeys expects, without the line break, which writeKeyFiles adds.
std::string publicKeyLine(const PublicKey& key) { return key.key + " " + key.name; }

}  // namespace orka::relay::curve
