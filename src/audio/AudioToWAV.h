// AudioToWAV turns the uploaded bytes of one audio track into CD audio
// (44100 Hz, 16 bit, two channels) while they arrive. It owns a decoder
// child process: the bytes the client announced are pushed into the
// decoder's standard input, the decoded samples are pulled from its
// standard output and handed to the caller in blocks, and when the track
// ends the 44-byte WAV header is written at the start of the track file.
// The first block handed out begins with 44 placeholder bytes that the
// header later overwrites.
//
// At most kBufferSize bytes of input and kBufferSize bytes of output are
// held at a time. getData alternates between the client stream and the
// decoder with poll, so neither pipe can fill up and block the other side;
// the decoder's messages on standard error are read as they come (a piece
// per turn) and copied to the program log, so a decoder that complains
// about every damaged frame cannot fill that pipe and stall either. When
// the decoder ends while announced input remains, the rest of that input
// is read and dropped, so that the client's command stream stays in step.
//
// MP3ToWAV and WAVToWAV add nothing: they mark which decoder the converter
// runs, started by create(). OggToWAV chooses its decoder from the stream:
// ogg123 writes samples at the file's own rate and channel count, which is
// CD audio only for 44100 Hz stereo files, so the decoder is started once
// the first bytes of the track (the Vorbis identification header) are held
// in the input buffer: ogg123 for CD-format files and for what it cannot
// be read from, sox (which converts) for any other rate or channel count.
//
// A converter belongs to the session of one connection and is used only by
// that connection's thread: nothing here is locked. The destructor ends the
// decoder (SIGTERM, then waits for it), so no child outlives the converter.
//
// Layering: audio includes core, config, store and burn.
#pragma once

#include <cstdio>
#include <memory>

#include "core/Process.h"
#include "store/TrackConverter.h"

namespace vel {

class AudioToWAV : public TrackConverter {
 public:
  // 64 KB: one pipe's worth a turn. With 4 KB blocks, polls, pipe reads
  // and spool writes per decoded second cost more than a tenth of the
  // decoder's own time.
  static constexpr int kBufferSize = 65536;
  // The decoder's output pipe is widened to this (where the system
  // allows), so that the decoder rarely waits for the session's writes.
  static constexpr int kOutputPipeSize = 1 << 20;
  static constexpr int kHeaderSize = 44;
  // Most bytes of decoder messages read in one turn of the getData loop.
  static constexpr int kMessageChunk = 4096;
  // Bytes read at a time while the start of the track decides the decoder:
  // the first Ogg page is usually 58 bytes, and a client that sends less
  // than a buffer should not delay the start.
  static constexpr int kStartStep = 64;

  // State of the converter, in the order it passes through them.
  enum State {
    kAcceptingInput = 0,  // more input may come
    kEndOfInput = 1,      // the caller announced the end of the input
    kStdinClosed = 2,     // the decoder's standard input has been closed
    kOutputEnded = 3,     // the decoder's output has ended
  };

  // Empty buffers, output fill 44, state 0, no decoder yet. `input` may be
  // null; setInput names the stream before the first chunk.
  explicit AudioToWAV(FILE* input);
  // Terminates the decoder (SIGTERM and wait) and destroys it.
  ~AudioToWAV() override;
  AudioToWAV(const AudioToWAV&) = delete;
  AudioToWAV& operator=(const AudioToWAV&) = delete;

  // Makes the converter of track type `type` ("mp3", "ogg" or "wav", any
  // case), with the decoder program from the configuration and its
  // arguments, and starts the decoder with standard error apart (for "ogg"
  // the decoder is chosen and started by the first getData that holds the
  // start of the track). Returns a new converter owned by the caller.
  // Throws "unknown audio track type " + type, and the process runner's
  // start errors (the converter is then already destroyed). A decoder that
  // cannot be executed is not an error here: it shows as "unexpected end of
  // converter" on the first chunk.
  static AudioToWAV* create(const char* type);

  // Takes over `converter`, a decoder started with start(null, true).
  void setConverter(Process* converter);

  void setInput(FILE* input) override;
  // Announces `length` more bytes of the track; negative counts are ignored.
  void addInput(int length) override;
  void endOfInput() override;
  // Runs the decoder until a block of output is ready; returns its length
  // with *out pointing into the output buffer (valid until the next call).
  // Returns 0 when the announced input is used up and more may come, or,
  // after endOfInput, once the decoder has delivered everything. Throws
  // "unexpected end of inStream" when the client's stream ends early (the
  // missing bytes are then taken as never coming), "unexpected end of
  // converter" when the decoder ends while input remains (the rest of the
  // announced input is read and dropped first), and the process runner's
  // start errors for a decoder started here (the input then counts as
  // that of a decoder that ended at once).
  int getData(const char** out) override;
  // Writes the 44-byte WAV header at offset 0 of the open file
  // `descriptor`. Throws "cannot write track header" when that fails.
  void writeHeader(int descriptor) override;

  // Decoded bytes received from the decoder so far (not the placeholder).
  long long getOutputTotal() const { return outputTotal_; }
  State getState() const { return state_; }
  // The decoder's result code once it has ended and been waited for, -1
  // before (see Process::getResult).
  int getConverterResult() override;
  // The decoder, owned by the converter; null while it is not started yet.
  const Process* getConverter() const { return converter_.get(); }

  // The 44-byte CD audio header for `dataSize` decoded bytes.
  static void makeHeader(unsigned char header[kHeaderSize], long long dataSize);

 protected:
  // The decoder for a track whose first `length` bytes are at `head` (all
  // of the track, or as much as the input buffer holds, when `complete`):
  // a new Process with its arguments, not started, owned by the caller.
  // Null while more bytes are needed; null when `complete` means no decoder
  // (the input is then dropped as for a decoder that ended at once). Asked
  // only when create() left the choice to the stream; the base class has
  // none to make.
  virtual Process* chooseDecoder(const unsigned char* head, int length, bool complete);

 private:
  bool startChosenDecoder();
  void startDecoder(Process* decoder);
  void makePipesNonBlocking();
  bool inputPending() const;
  void readConverterMessages();
  void readConverterOutput();
  int handOut(const char** out);
  void refillInput();
  void appendInput(int most);
  void writeConverterInput();
  void closeConverterInput();
  void discardInput();

  FILE* input_;
  std::unique_ptr<Process> converter_;
  long long inputRemaining_;
  int inputPosition_;
  int inputFill_;
  int outputFill_;
  long long outputTotal_;
  State state_;
  // The decoder is chosen from the first bytes of the track and not
  // started yet.
  bool decoderAwaited_;
  // The decoder's standard input is closed: by the end of the input, or
  // because the decoder stopped reading.
  bool converterInputClosed_;
  // The decoder's pipes have been made non-blocking.
  bool pipesNonBlocking_;
  // The decoder's standard error has ended (or failed): no longer watched.
  bool messagesEnded_;
  char inputBuffer_[kBufferSize];
  char outputBuffer_[kBufferSize];
};

// Decodes MP3 with mpg123Path.
class MP3ToWAV : public AudioToWAV {
 public:
  using AudioToWAV::AudioToWAV;
};

// Decodes Ogg Vorbis: 44100 Hz stereo files with ogg123Path, other rates
// and channel counts with soxPath, which brings them to CD audio.
class OggToWAV : public AudioToWAV {
 public:
  using AudioToWAV::AudioToWAV;

 protected:
  Process* chooseDecoder(const unsigned char* head, int length, bool complete) override;
};

// Brings any WAV file to CD audio with soxPath.
class WAVToWAV : public AudioToWAV {
 public:
  using AudioToWAV::AudioToWAV;
};

// Installs AudioToWAV::create and the CD-format check of WAV files in the
// spool sessions (Session::setConverterFactory, setCDFormatCheck). The
// daemon calls it at service set-up; tests that upload audio tracks
// through a Session of their own call it themselves.
void installAudioConverters();

}  // namespace vel
