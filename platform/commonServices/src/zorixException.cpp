/*
 * Prints an exception and its causes by recursion: each level writes its own line, then rethrows
 * the nested exception to reach the next one with a deeper indent.
 */
#include <zorix/commonServices/zorixException.hpp>

#include <exception>

namespace zorix::componentFramework {
namespace {

void PrintLine(std::ostream& out, const std::string& indent, const std::exception& exception) {
    out << indent << exception.what();
    const auto* located = dynamic_cast<const orka::error::PaxException*>(&exception);
    // The file name decides whether a place is printed; a line number set without it is not shown.
    if (located != nullptr && !located->getPaxFileName().empty()) {
        out << " (" << located->getPaxFileName() << ':' << located->GetLineNumber() << ", "
            << located->getPaxMethodName() << ')';
    }
    out << '\n';
}

void PrintChain(std::ostream& out, const std::exception& exception, const std::string& indent) {
    PrintLine(out, indent, exception);
    const std::string nestedIndent = indent + "  ";
    try {
        // Returns normally when nothing is nested, which ends the recursion.
        std::rethrow_if_nested(exception);
    } catch (const std::exception& nested) {
        // Recursing inside the handler keeps `nested` alive while its own causes are printed.
        PrintChain(out, nested, nestedIndent);
    } catch (...) {
        out << nestedIndent << "unknown exception (not derived from std::exception)\n";
    }
}

}  // namespace

ZorixException::ZorixException(const std::string& message) : orka::error::PaxBaseException(message) {}

ZorixException::~ZorixException() = default;

void PrintNestedExceptions(std::ostream& out, const std::exception& exception) {
    PrintChain(out, exception, "");
}

}  // namespace zorix::componentFramework
