/*
 * Holds one constant row per command word and answers two questions about it: which row a word
 * belongs to, and whether a number of arguments fits that row. The lookup comes first, and its
 * null result has to be dealt with before the row can go to the argument check or its handler be
 * called. A handler receives its own row as second argument, which is how the rows sharing
 * O::setFlag reach different options: a new flag option needs a row and a member of Options, but
 * no new handler.
 */
#include "protocol/CommandTable.h"

#include <strings.h>

#include "protocol/AccountCommands.h"
#include "protocol/BurnCommands.h"
#include "protocol/ConnectionCommands.h"
#include "protocol/DiscCommands.h"
#include "protocol/OptionCommands.h"
#include "protocol/ProjectCommands.h"
#include "protocol/SessionCommands.h"

namespace vel {

namespace {

// Goes into both count columns, though acceptsArguments looks for it only in the minimum; once
// found there, the maximum is not read.
constexpr int kAny = Command::kAnyArguments;
constexpr bool kOpen = true;     // accepted before login
constexpr bool kLogin = false;  // needs a login while anonymous use is off

using C = ConnectionCommands;
using S = SessionCommands;
using O = OptionCommands;
using A = AccountCommands;
using P = ProjectCommands;
using B = BurnCommands;
using D = DiscCommands;

// In these shorthands a field that is not named keeps its default from CommandFacts, so a kBulky
// row masks no password word and announces no data. A row without facts gets all the defaults.
constexpr CommandFacts kBulky = {.bulkyLog = true};
// The rows add, mv, rm and type join this with a null handler, so a caller must test the handler
// before calling it.
constexpr CommandFacts kRecorded = {.recordedInProject = true};
// For mkdir, which unlike the other recorded words also has a handler and can run outside a
// recording.
constexpr CommandFacts kRecordedBulky = {.bulkyLog = true, .recordedInProject = true};
// Word 0 is the command itself, so 2 means the second argument: the last one of putTrack, the
// second of four for putFile.
constexpr CommandFacts kUpload = {.dataSizeWord = 2};
constexpr CommandFacts kBulkyUpload = {.bulkyLog = true, .dataSizeWord = 2};
// The single argument of putFileContinue is the size, hence word 1 here and not 2.
constexpr CommandFacts kBulkyContinuation = {.bulkyLog = true, .dataSizeWord = 1};

// Every command of the protocol, in alphabetical order.
const Command kCommands[] = {
    // Words a project recording keeps; no command of their own.
    {"add", kAny, kAny, kLogin, nullptr, nullptr, kRecorded},
    {"blank", kAny, kAny, kLogin, D::blank, nullptr},
    {"burnCopy", kAny, kAny, kLogin, D::burnCopy, nullptr},
    {"burnSession", kAny, kAny, kLogin, B::burnSession, nullptr},
    {"changePassword", 1, 1, kLogin, A::changePassword, nullptr, {.passwordWord = 1}},
    {"client", kAny, kAny, kOpen, C::acknowledge, nullptr},
    {"closeSession", kAny, kAny, kLogin, S::closeSession, nullptr},
    {"getSessionInfo", kAny, kAny, kLogin, S::getSessionInfo, nullptr},
    {"linkFile", 2, 2, kLogin, S::linkFile, nullptr},
    {"linkTrack", 2, 2, kLogin, S::linkTrack, nullptr},
    {"list", 1, 1, kLogin, S::list, nullptr, {.keepsProject = true}},
    {"listProjects", 0, 0, kLogin, P::listProjects, nullptr},
    {"listSessions", kAny, kAny, kLogin, S::listSessions, nullptr},
    {"loadProject", 1, 1, kLogin, P::loadProject, nullptr},
    {"login", 2, 2, kOpen, A::login, nullptr, {.passwordWord = 2}},
    {"mkdir", 3, 3, kLogin, S::mkdir, nullptr, kRecordedBulky},
    {"newAccount", 2, 2, kOpen, A::newAccount, nullptr},
    {"newSession", 0, 1, kLogin, S::newSession, nullptr},
    {"noop", kAny, kAny, kLogin, C::acknowledge, nullptr},
    {"openSession", 0, 1, kLogin, S::openSession, nullptr},
    {"putFile", 4, 4, kLogin, S::putFile, nullptr, kBulkyUpload},
    {"putFileContinue", 1, 1, kLogin, S::putFileContinue, nullptr, kBulkyContinuation},
    {"putFileEnd", 2, 2, kLogin, S::putFileEnd, nullptr, kBulky},
    {"putFileStart", 1, 1, kLogin, S::putFileStart, nullptr, kBulky},
    {"putTrack", 2, 2, kLogin, S::putTrack, nullptr, kUpload},
    {"mv", kAny, kAny, kLogin, nullptr, nullptr, kRecorded},
    {"quit", kAny, kAny, kLogin, C::quit, nullptr},
    {"remove", 1, 1, kLogin, S::remove, nullptr},
    {"resetOptions", kAny, kAny, kLogin, O::resetOptions, nullptr},
    {"rm", kAny, kAny, kLogin, nullptr, nullptr, kRecorded},
    {"saveProject", 1, 1, kLogin, P::saveProject, nullptr},
    {"setBlankTOC", kAny, kAny, kLogin, O::setFlag, &Options::blankTOC},
    {"setBootImage", kAny, kAny, kLogin, O::setBootImage, nullptr},
    {"setBurnOffline", kAny, kAny, kLogin, O::setFlag, &Options::burnOffline},
    {"setCloseCD", kAny, kAny, kLogin, O::setFlag, &Options::closeCD},
    {"setCopies", kAny, kAny, kLogin, O::setCopies, nullptr},
    {"setDAO", kAny, kAny, kLogin, O::setFlag, &Options::DAO},
    {"setDVDVideo", kAny, kAny, kLogin, O::setFlag, &Options::DVDVideo},
    {"setFormat", kAny, kAny, kLogin, O::setFlag, &Options::format},
    {"setHFS", kAny, kAny, kLogin, O::setFlag, &Options::HFS},
    {"setHideContents", kAny, kAny, kLogin, O::setFlag, &Options::hideContents},
    {"setJoliet", kAny, kAny, kLogin, O::setFlag, &Options::joliet},
    {"setLaserOff", kAny, kAny, kLogin, O::setFlag, &Options::laserOff},
    {"setMedium", kAny, kAny, kLogin, O::setMedium, nullptr},
    {"setOverburn", kAny, kAny, kLogin, O::setFlag, &Options::overburn},
    {"setProtocol", kAny, kAny, kOpen, O::setProtocol, nullptr},
    {"setRockRidge", kAny, kAny, kLogin, O::setFlag, &Options::rockRidge},
    {"setShowCdrecord", kAny, kAny, kLogin, O::setShowCdrecord, nullptr},
    {"setShowMkisofs", kAny, kAny, kLogin, O::setShowMkisofs, nullptr},
    {"setSpeed", kAny, kAny, kLogin, O::setSpeed, nullptr},
    {"setVerify", kAny, kAny, kLogin, O::setVerify, nullptr},
    {"setVolumeID", kAny, kAny, kLogin, O::setVolumeID, nullptr},
    {"setWarnIfNotEmpty", kAny, kAny, kLogin, O::setFlag, &Options::warnIfNotEmpty},
    {"system", 0, 2, kOpen, C::system, nullptr},
    {"type", kAny, kAny, kLogin, nullptr, nullptr, kRecorded},
    {"user", 0, 2, kOpen, C::user, nullptr},
    {"vm", kAny, kAny, kOpen, C::acknowledge, nullptr},
};

}  // namespace

// The result points into the static table: it stays valid for the whole run and must not be
// deleted. The scan goes row by row and does not rely on the sorting; if a word stood in two rows,
// the first would win.
const Command* CommandTable::find(const char* word) {
  for (const Command& command : kCommands) {
    // Compares whole words, so "PUTFILE" finds putFile, while putFileEnd never matches the shorter
    // putFile row before it.
    if (strcasecmp(command.name, word) == 0) return &command;
  }
  return nullptr;
}

// Judges the count alone; what the arguments contain is left to the handler.
bool CommandTable::acceptsArguments(const Command& command, int arguments) {
  if (command.minArguments == Command::kAnyArguments) return true;
  // Both bounds are included: newSession with 0 and 1 takes no argument or one and refuses two,
  // while mkdir with 3 and 3 takes exactly three.
  return arguments >= command.minArguments && arguments <= command.maxArguments;
}

}  // namespace vel
