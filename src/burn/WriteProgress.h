// The handling of a running cdrecord write that the session burn and the
// disc copy share: the options every write takes, the client's view of
// each output line (the raw CDRECORD line, the capacity and "Track 01"
// hints, the drive status entry's percent and fill, "fixating") and the
// end of the run ("CD was closed", or the writer's error as the failure).
//
// It also bounds the silence of a tool. A hung drive would otherwise hold
// the writer and the client's connection for ever, so a tool that prints
// nothing for toolSilenceSeconds() (long enough for a real drive's
// fixation) is terminated and the run fails with "<tool> gives no output
// for N seconds".
//
// Functions only, used on the connection's thread with the Cdrecord that
// thread owns.
#pragma once

namespace vel {

class BurnConnection;
class Cdrecord;
class CdrecordParser;
class Exception;
class Process;
struct BurnSettings;
struct DiscInfo;

// Seconds a tool may stay silent: 600, or the positive number in the
// environment variable VEL_TOOL_SILENCE_SECONDS (read once; tests use it).
int toolSilenceSeconds();
// Replaces the bound for this process (tests); 0 or less restores it.
void setToolSilenceSecondsForTesting(int seconds);
// The text of the error thrown when `tool` stays silent for `seconds`:
// "<tool> gives no output for <seconds> seconds". A new heap Exception.
Exception* newSilenceError(const char* tool, int seconds);

// The next line of `process` (its own nextLine, so a Cdrecord parses it),
// waiting at most toolSilenceSeconds() for it. When the tool stays silent
// it is terminated and newSilenceError(tool, ...) is thrown. Null at the
// end of output.
const char* nextToolLine(Process& process, const char* tool);

// Copies the run's lines to the connection's next per-run log.
void setRunLog(BurnConnection& connection, Process& process);

// True when nothing is really written: the client's laser off option or
// the configured laser off.
bool laserIsOff(BurnConnection& connection);
// The statistics result of a write with the laser off ("OK" at its start,
// so a reader that looks for "OK" still finds the run ended well; the
// statistics and the status page count no disc and no bytes for it), and
// its reply text ("cdrecord success" at its start).
constexpr const char* kSimulatedResult = "OK simulation";
constexpr const char* kSimulatedSuccess = "cdrecord success - simulation, nothing written";
// True for a result text that kSimulatedResult starts (also with its
// blanks made underscores, as the sessions file holds it).
bool isSimulatedResult(const char* text);
// "gracetime=%d" when the operation's settings have gracetime set in the
// configuration file (not its default); nothing otherwise.
void addGracetime(const BurnSettings& settings, Process& cdrecord);

// The options of a write after cdrecordArgs (and overburn): the
// burnproof driver option, "-dummy" when laserIsOff, "gracetime=%d" when
// set, "-multi" unless the client asked to close the CD, "speed=%d".
void addWriterOptions(BurnConnection& connection, Cdrecord& cdrecord);

// One output line of a write just read from `cdrecord`: sent as CDRECORD;
// after the blocks line the HINT "capacity %d %d %d"; after a progress
// line the HINT "Track 01: %d of %d" and the writer's percent and fill;
// a line starting with "Fixating..." sets the writer to fixating (fill
// 100, percent 0) and sends the HINT "fixating". The parser has already
// read the line.
void followCdrecordLine(BurnConnection& connection, const CdrecordParser& parser, const char* line);
void followCdrecordLine(BurnConnection& connection, Cdrecord& cdrecord, const char* line);

// After the output ended: waits for the result. On 0 sends "CD was
// closed" when the write was single session and returns; otherwise
// throws the writer's errorText, or "unknown cdrecord error".
void finishCdrecord(BurnConnection& connection, Cdrecord& cdrecord);

// Throws the writer's errorText, or "unknown cdrecord error" when it
// has none.
[[noreturn]] void throwWriterError(Cdrecord& cdrecord);

// The three kilobyte figures of the capacity hint, from the medium record
// after the blocks line.
void capacityFigures(const DiscInfo& info, int figures[3]);

}  // namespace vel
