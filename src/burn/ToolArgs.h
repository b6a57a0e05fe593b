// addArgs adds the words of a configured option text (cdrecordArgs,
// cdrdaoArgs, overburnSupportArgs, mkisofsArgs) to a tool's argument
// vector. Stateless; safe on any thread for a Process that thread owns.
#pragma once

namespace vel {

class Process;

// Splits `text` at blanks and tabs and adds every non-empty piece as one
// argument, verbatim: no format directive in the text is interpreted. A
// null text adds nothing. Throws what Process::addArg throws when the
// vector is full.
void addArgs(Process& process, const char* text);

}  // namespace vel
