// zorixKeys: makes the CURVE key pairs of components and clients, and shows the public key of a key file.
//
//   zorixKeys generate NAME [--directory DIR]   writes DIR/NAME.key (private) and DIR/NAME.pub
//   zorixKeys show FILE                         the "KEY NAME" line of a .key or .pub file
//
// A component's allow-list is the concatenation of the .pub files of the clients it lets in.
#include <filesystem>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>
#include <orka/relay/curveKeys.hpp>
#include <orka/relay/relayException.hpp>

namespace {

using namespace orka::relay;

// NAME.key holds the pair, from which the public key is derived; any other file holds one public key.
curve::PublicKey PublicKeyOf(const std::filesystem::path& file) {
    return file.extension() == ".key" ? curve::readSecretKeyFile(file).publicKey : curve::readPublicKeyFile(file);
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Makes CURVE key pairs for the middleware and shows public keys."};
    app.require_subcommand(1);

    std::string name;
    std::filesystem::path directory = ".";
    CLI::App* generate = app.add_subcommand("generate", "write NAME.key (readable by its owner only) and NAME.pub");
    generate->add_option("NAME", name, "the key's name: letters, digits and . - _ @")->required();
    generate->add_option("-d,--directory", directory, "where to write the files")->check(CLI::ExistingDirectory);

    std::filesystem::path file;
    CLI::App* show = app.add_subcommand("show", "print the public key line of a .key or .pub file");
    show->add_option("FILE", file, "a key file")->required()->check(CLI::ExistingFile);

    try {
        app.parse(argc, argv);
        if (generate->parsed()) {
            const curve::KeyPair pair = curve::generateKeyPair(name);
            curve::writeKeyFiles(pair, directory);
            std::cout << curve::publicKeyLine(pair.publicKey) << '\n';
        } else {
            std::cout << curve::publicKeyLine(PublicKeyOf(file)) << '\n';
        }
        return 0;
    } catch (const CLI::Error& error) {
        return app.exit(error);
    } catch (const std::exception& error) {
        std::cerr << "Error: " << error.what() << '\n';
        return 1;
    }
}
