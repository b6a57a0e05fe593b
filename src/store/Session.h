// Session is one CD project of one client: a directory in the spool store
// that collects the files and tracks the client uploads, links or creates
// until the project is written or abandoned. It keeps its counters of
// files, tracks and kilobytes, enforces maxMBytesPerSession, and records
// the counters in its info file "Velserver.info" when it ends, when the
// server stops while it is open, and while it is open once they changed
// (the store's info writer, at most a second behind), so that it can be
// reopened and the store can account for it, also after a crash. The info
// file is always written whole to a side file and renamed into place.
//
// Uploads that have not arrived whole are marked (the sticky bit) from
// their creation until all their data is there: a file until its end, an
// image track during each chunk, an audio track until its header is
// written (and for good when its client vanished mid-chunk). A marked
// track is left out of the track walk, so it never reaches a disc. While
// the session is open its directory holds "Velserver.open"; a directory
// that holds it while no server has the session open, or whose info file
// is missing or unreadable, was left by a server that ended without
// closing it: the next start (the store's count) or open repairs it,
// deleting what is marked, with a log line, and counting the session
// again from its files (repair).
//
// Layout: "trackNNN" directories (data tracks: uploaded files and
// directories, links to exported files), "trackNNN.wav" audio tracks,
// "trackNNN.iso" image tracks, numbered by one counter in creation order.
//
// A Session is made by Store::createSession and belongs to the command
// session of one connection, which deletes it to close it; only that
// thread uses it, so nothing here is locked, except that the counters are
// atomics: a server that stops writes the info files of the open sessions
// from its main thread (Store::prepareForExit). All data is written through
// Store::write, which charges it under the store's lock; files are plain
// descriptors. Names given here come from the
// client: a ".." component is refused, and a name that leads through a
// symbolic link inside the data track is refused ("file name contains
// link"), so nothing can reach outside the session directory.
//
// Upload operations keep the client's input in step: whatever fails, the
// announced bytes are read from `input` (and dropped when not stored) by
// the time the operation returns or throws.
#pragma once

#include <atomic>
#include <cstdio>
#include <ctime>

#include "core/String.h"
#include "store/TrackConverter.h"

namespace vel {

class QueueClient;
class Store;

class Session {
 public:
  // Bytes read from the client per write to the spool.
  static constexpr int kChunkSize = 65536;

  // The session `name` (its directory name) at `path` for connection
  // `server`, accounted by `store` (neither owned). An existing directory
  // is reopened from its info file ("internal error: Cannot read
  // sessionInfo."); otherwise the directory (mode 0700) and an empty info
  // file are created ("internal error: Cannot create infofile.").
  Session(Store* store, QueueClient* server, const char* name, const char* path);
  // Closes an open audio track, deletes an upload begun with putFileStart
  // whose end never came (it did not arrive whole; its count and charge
  // are taken back), writes the info file, takes away the open marker
  // once that succeeded, unregisters from the store and, when
  // removeSessions is on, removes the directory. Never throws.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Data track. Names are relative to the data track.
  // Opens `name` for writing (whatever was there is deleted), starting a
  // data track when there is none. Throws "file name contains link",
  // "cannot open file".
  void putFileStart(const char* name);
  // Appends `length` bytes of `input` to the open file. Throws "no open
  // file", "session to big", "unexpected end of inStream" and the store's
  // write errors.
  void putFileContinue(FILE* input, long long length);
  // Closes the open file (nothing when none is open), which is then whole
  // (its mark is cleared); with `mode` not negative sets its permission
  // bits and both its times to `time`.
  void putFileEnd(int mode, long long time);
  // putFileStart, putFileContinue, putFileEnd in one. When the data
  // cannot be stored whole, the file is deleted again, is no longer
  // counted and its charge is taken back.
  void putFile(FILE* input, const char* name, long long length, int mode, long long time);
  // Creates directory `name` (with parents) in the data track and sets its
  // times to `time` (a negative time leaves them as the system made them).
  // Throws "file name contains link".
  void mkdir(const char* name, long long time);
  // Deletes `name` (a whole tree; links are deleted, never followed).
  // Throws "file name contains link".
  void remove(const char* name);
  // Makes `name` a symbolic link to `target` (an exported file the caller
  // has checked). An existing entry under `name` is left and no link made.
  // Throws "file name contains link".
  void linkFile(const char* target, const char* name);

  // Tracks.
  // Starts the next track of `type`: "image"/"iso" an image track,
  // "wav"/"mp3"/"ogg" an audio track (decoded unless `linked`), anything
  // else a data track. Nothing is created on disk yet. An open audio track
  // is closed first; when it turns out to hold no audio, that is logged
  // and kept as the session's notice (takeNotice) and the new track is
  // started all the same: another track's fault never refuses this one.
  // Reads no input: a caller that has data behind the command drains it
  // when this throws (putNewTrack does).
  void newTrack(const char* type, bool linked = false);
  // Appends one uploaded chunk of `length` bytes to the current track.
  // Throws "cannot store track", "session to big" and the converter's
  // errors.
  void putTrackData(FILE* input, long long length);
  // newTrack(type) and its first chunk; on any error the chunk's bytes are
  // consumed.
  void putNewTrack(FILE* input, const char* type, long long length);
  // Finishes the audio track being uploaded: drains the converter and
  // writes the WAV header. Throws "no audio in track N" when the decoder
  // delivered nothing and no error about the track was reported before;
  // the track stays as a header without samples. Throws "decoder of track
  // N ended by signal S" when a signal ended the decoder (nothing else
  // about the track having been reported); the samples so far stay.
  void closeAudioTrack();
  // Adds a track made from the exported file `target`: a CD-format WAV
  // file, an image or any other type becomes a symbolic link; MP3, Ogg and
  // other WAV files are decoded into a new track file, charged and closed
  // at once. Throws "Cannot open track " + target + " on the server", the
  // WAV check's and the converter's errors.
  void linkTrack(const char* target, const char* type);
  // The track walk: firstTrack closes an open audio track and an open
  // file and starts over. Each returns the next track's path (owned by the
  // session, valid until the next call) or null when there is none; a
  // track marked incomplete is passed over with a log line.
  const char* firstTrack();
  const char* nextTrack();

  // What the session has to tell its client beside the reply of the
  // current command (such as "no audio in track 2"), as a new heap String
  // the caller deletes; null when there is nothing. Taking it clears it.
  String* takeNotice();

  // Accounting. Charge the session and write through the store.
  // A block already in memory: "session to big", "Session::copy: fd == -1".
  void copy(const char* data, int length, int fd);
  // `remaining` bytes of `input`: "session to big" (tested for the whole
  // amount first), "Session::copy2: fd == -1", "unexpected end of
  // inStream".
  void copy2(FILE* input, int fd, long long remaining);
  // copy2, draining the bytes still unread from `input` when it throws.
  void copyDraining(FILE* input, int fd, long long remaining);

  // Writes the three-line info file; false when it could not be written
  // (the previous one then stays). Called under the store lock
  // (Store::writeSessionInfo, the store's info writer, prepareForExit)
  // once the session is registered.
  bool writeInfo();
  // True when the info file holds the counters as they are now (a new
  // session's empty file stands for three zeros). Under the store lock.
  bool infoIsCurrent() const;

  // Info file helpers for the store. `path` is a session directory.
  static bool isSessionDirectory(const char* path);
  // sizeInKBytes of the info file (0 when missing); throws "internal
  // error: can't read sessionInfo" when the file cannot be read.
  static long long readSizeInKBytes(const char* path);
  // The three counters (0 when missing); false when the file cannot be
  // opened.
  static bool readInfo(const char* path, int& files, int& tracks, long long& sizeInKBytes);
  // readInfo, true only when the file holds all three counters.
  static bool readWholeInfo(const char* path, int& files, int& tracks, long long& sizeInKBytes);
  // The session directory still holds the open marker.
  static bool wasLeftOpen(const char* path);
  // Repairs the session directory at `path` that a server left without
  // closing it: deletes every file and track marked incomplete (a log
  // line each), counts files, tracks (the highest track number) and
  // kilobytes from what is left and writes them to its info file. False
  // when the info file cannot be written; the counters are set anyway.
  static bool repair(const char* path, int& files, int& tracks, long long& sizeInKBytes);
  // Takes the open marker away from the closed session directory `path`.
  static void clearOpenMarker(const char* path);

  // Installs the maker of audio converters (null removes it); none is
  // installed at the start (see TrackConverter.h).
  static void setConverterFactory(ConverterFactory factory);
  // Installs the check of linked WAV files (null removes it); without one,
  // every linked WAV is decoded.
  static void setCDFormatCheck(CDFormatCheck check);

  const char* getName() const { return nameText_; }
  const char* getDirectory() const { return directoryText_; }
  QueueClient* getServer() const { return server_; }
  // The connection number of the server, taken when the session opened.
  int getConnectionNumber() const { return connectionNumber_; }
  int getFiles() const { return files_; }
  int getTracks() const { return tracks_; }
  long long getSizeInKBytes() const { return sizeInKBytes_; }
  int getLinks() const { return links_; }
  int getCurrentTrackNumber() const { return currentTrackNumber_; }
  bool hasOpenFile() const { return openFile_ >= 0; }
  // The bytes written so far into the file putFileStart opened; 0 when none.
  long long openFileLength() const;

 private:
  // Checks a client name and returns current data track + "/" + name as a
  // new heap String (caller deletes). Starts a data track when needed.
  String* dataPath(const char* name, bool mayBeTrack);
  void openDirectory();
  // Creates the open marker; false when it was there already.
  bool placeOpenMarker();
  void removeOpenMarker();
  static bool writeInfoFile(const char* directory, long long sizeInKBytes, int files, int tracks);
  // The counters found (files, tracks, sizeInKBytes), -1 when the file
  // cannot be opened.
  static int readInfoKeys(const char* path, int& files, int& tracks, long long& sizeInKBytes);
  void ensureDataTrack();
  void checkLinks(const char* name);
  // copy2 with the count of bytes still unread kept in `remaining`.
  void copyCounted(FILE* input, int fd, long long& remaining);
  // "session to big" when `bytes` more would pass the session limit;
  // `fdMessage` when `fd` is no descriptor.
  void checkCharge(long long bytes, const char* fdMessage, int fd) const;
  void closeOpenFile();
  // Closes the open file as whole: its mark is cleared.
  void closeOpenFileWhole();
  // The destructor's end of an open file: see ~Session.
  void discardUnfinishedFile();
  // Deletes the open file of a failed whole-file upload and takes back
  // its count and its charge (those made since `sizeAtStart`).
  void discardOpenFile(long long sizeAtStart);
  // putFileStart's two ways: a new name in the directory the last file
  // was created in (null when it does not apply or the name exists), and
  // the full way (checks, parents, deleting what is there; null when the
  // file cannot be opened). Both set filePath_ on success.
  int createInCheckedDirectory(const char* name);
  int replaceAndOpen(const char* name);
  // The track file numbered `number` (its path, kept as the current
  // track) and whether it is marked incomplete; null when there is none.
  const char* findTrack(int number, bool& marked);
  // Brings the audio track file `descriptor` to at least the header's
  // length (charged), writes the header and clears the track's mark
  // unless it was cut off. True when the track holds no samples.
  bool writeTrackHeader(TrackConverter& converter, int descriptor);
  void closeAudioTrackQuietly();
  // Closes the open audio track; an error about it is logged and kept as
  // the notice instead of being thrown.
  void closeAudioTrackNoting();
  void setTimes(const char* path, long long time);
  static bool isCDFormatWav(const char* target);

  QueueClient* server_;
  int connectionNumber_;
  Store* store_;
  char* nameText_;
  char* directoryText_;
  // The file being uploaded, -1 when none.
  int openFile_;
  String filePath_;
  String currentTrack_;
  // The directory the last file was created in by the full way, checked
  // for links then, and the track it belongs to; empty when unknown.
  // Cleared by every operation that can put a link or remove a directory.
  String checkedParent_;
  String checkedTrack_;
  bool hasCurrentTrack_;
  int currentTrackNumber_;
  std::atomic<int> files_;
  std::atomic<int> tracks_;
  // Kilobytes in 64 bits, as the store counts them.
  std::atomic<long long> sizeInKBytes_;
  // The counters the info file holds: written by writeInfo under the
  // store lock.
  int writtenFiles_;
  int writtenTracks_;
  long long writtenSizeInKBytes_;
  int links_;
  TrackConverter* audioToWAV_;
  // An error about the open audio track has reached the client.
  bool audioTrackFailed_;
  // The open audio track's client stream ended before the announced data.
  bool audioTrackCut_;
  // sizeInKBytes when the open file was started.
  long long sizeAtFileStart_;
  // See takeNotice; empty when there is none.
  String notice_;
  char* chunk_;
};

}  // namespace vel
