// Short drive runs on the connection's reserved writer and reader (tray
// moves, the disc check, the medium, TOC and multi-session queries) and
// the two disc commands built on them: blanking a rewritable disc and
// copying a master CD from a reader onto the writer, with cdrecord or
// with cdrdao.
//
// Functions on the connection's thread; each tool run is a Process on
// that thread's stack, killed and reaped whatever ends the operation.
// The blank and copy commands give back every drive and queue place they
// took, on success and on error.
#pragma once

namespace vel {

class BurnConnection;
class CdrdaoParser;
struct DiscInfo;

// "-eject" / "-load" on the reserved writer; "-eject" on the reserved
// reader (its cdrecord device). Results are not used.
void ejectWriter(BurnConnection& connection);
void loadWriter(BurnConnection& connection);
void ejectReader(BurnConnection& connection);
void loadReader(BurnConnection& connection);
// True when the reserved reader holds a disc and is ready (one "-inq -V"
// on the reader's device; its tray is not moved).
bool masterInReader(BurnConnection& connection);

// True when no medium is in the writer (after up to 20 checks of "-inq
// -V": a closed empty tray is opened on the second try when
// `ejectAllowed`, a drive becoming ready is asked again after 2 s).
bool noDisc(BurnConnection& connection, bool ejectAllowed);
// Sets the check's pause lengths (tests); 0 restores 1 s and 2 s.
void setDiscCheckPauseMsForTesting(int milliseconds);

// "-atip" into the medium record (erasable, manufacturer index, blocks).
void readATIP(BurnConnection& connection);
// "-toc": isBlank is 1 unless a "track:" line is printed.
void readTOC(BurnConnection& connection);
// "-msinfo": msinfoStart/msinfoNext from the first line (0,0 when it
// holds no pair), HINT "msinfo %d %d" with both doubled; "invalid session
// offset" when the start lies after the next address.
void readMultiSessionInfo(BurnConnection& connection);
// The text side of readMultiSessionInfo: the pair of the first "-msinfo"
// line (null: none), stored, checked and sent as its hint.
void takeMultiSessionInfo(BurnConnection& connection, const char* firstLine);

// The blank command: `commandLine` names the mode (all, fast, session;
// help otherwise). A CD that is not rewritable is refused before any
// blanking run ("medium is not rewritable: a CD-R cannot be blanked").
// Replies "OK cdrecord success" or throws.
void blank(BurnConnection& connection, const char* commandLine);
// One cdrecord blanking run with a progress estimate while the drive is
// silent; the plain form behind the connection's run_cdrecordBlank.
void run_cdrecordBlank(BurnConnection& connection, const char* mode);
// The expected length of a blanking run in seconds (mode, medium record).
int expectedBlankSeconds(const char* mode, const DiscInfo& info);

// The burnCopy command: waits for the master in the reserved reader
// (waitForMaster, Reservation.h), then copies it onto each medium in the
// writer. Replies "OK cdrecord success" (with " - simulation, nothing
// written" when the laser is off) or throws.
void burnCopy(BurnConnection& connection);
// One copy with cdrecord (-isosize from the reader's device).
void run_cdrecordCopy(BurnConnection& connection);
// One copy with cdrdao; a result other than 0 fails the copy.
void run_cdrdaoCopy(BurnConnection& connection);
// One line of a cdrdao copy that its parser has read: sent as CDRECORD;
// a progress line as the HINT "Track 01: %d of %d" and the writer's
// percent and fill.
void followCdrdaoLine(BurnConnection& connection, const CdrdaoParser& cdrdao, const char* line);

}  // namespace vel
