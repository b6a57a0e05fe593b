#include "audio/AudioToWAV.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>

#include "audio/WavInfo.h"
#include "core/Process.h"
#include "config/Config.h"
#include "core/Exception.h"
#include "core/Log.h"
#include "core/StreamUtil.h"
#include "core/String.h"
#include "store/Session.h"

namespace vel {

namespace {

constexpr int kMaxDecoderArgs = 16;

// One row per audio track type: the configuration key of the decoder
// program, its arguments, the converter class that marks it, and whether
// the converter chooses the decoder from the start of the stream instead.
struct DecoderRow {
  const char* type;
  const char* programKey;
  const char* arguments[kMaxDecoderArgs];
  AudioToWAV* (*make)();
  bool chosenFromStream;
};

template <class Converter>
AudioToWAV* makeConverter() {
  return new Converter(nullptr);
}

// The decoders write raw samples (host byte order, little-endian here) at
// 44100 Hz, 16 bit, two channels to standard output. sox spells 16-bit
// samples "-b 16"; without "-e signed-integer" it would keep the unsigned
// encoding of an 8-bit WAV file in the 16-bit output. ogg123 keeps the
// file's own rate and channels: the Ogg converter uses it for CD-format
// files only (see kOggConverting).
const DecoderRow kDecoders[] = {
    {"mp3", "mpg123Path", {"-q", "-r", "44100", "-s", "--stereo", "-"}, &makeConverter<MP3ToWAV>, false},
    {"ogg", "ogg123Path", {"-d", "raw", "-f", "-", "-q", "-"}, &makeConverter<OggToWAV>, true},
    {"wav",
     "soxPath",
     {"-t", ".wav", "-", "-t", ".raw", "-r", "44100", "-b", "16", "-e", "signed-integer", "-c", "2",
      "-"},
     &makeConverter<WAVToWAV>,
     false},
};

// Ogg Vorbis at any other rate or channel count, brought to CD audio.
// "-R" makes sox's dither repeatable: the same file gives the same track,
// however it is uploaded.
const DecoderRow kOggConverting = {
    "ogg",
    "soxPath",
    {"-R", "-t", "ogg", "-", "-t", "raw", "-r", "44100", "-b", "16", "-e", "signed-integer", "-c", "2", "-"},
    &makeConverter<OggToWAV>,
    false};

// A new, not started decoder process of `row`, owned by the caller.
Process* makeDecoder(const DecoderRow& row) {
  auto process = std::make_unique<Process>(config.getActiveValue(row.programKey).c_str());
  for (const char* argument : row.arguments) {
    if (argument == nullptr) break;
    process->addArg("%s", argument);
  }
  return process.release();
}

// What the first bytes of an Ogg stream say about its audio.
enum class OggStart {
  kNeedMore,     // the identification header is not complete yet
  kCDAudio,      // Vorbis at 44100 Hz, two channels
  kOtherFormat,  // Vorbis at another rate or channel count
  kUnknown,      // not a Vorbis stream that can be read here
};

uint32_t le32At(const unsigned char* at) {
  return at[0] | (at[1] << 8) | (at[2] << 16) | (static_cast<uint32_t>(at[3]) << 24);
}

// Reads the first Ogg page: "OggS", version 0, 27 header bytes, the
// segment table, then the Vorbis identification packet (type 1, "vorbis",
// version 0, channels, sample rate). Sets *rate and *channels when found.
OggStart readOggStart(const unsigned char* head, int length, int* rate, int* channels) {
  static const unsigned char kCapture[] = {'O', 'g', 'g', 'S', 0};
  static const unsigned char kVorbis[] = {1, 'v', 'o', 'r', 'b', 'i', 's'};
  constexpr int kPageHeader = 27;
  constexpr int kIdentification = 16;  // up to and including the rate
  int known = length < static_cast<int>(sizeof kCapture) ? length : static_cast<int>(sizeof kCapture);
  if (memcmp(head, kCapture, static_cast<size_t>(known)) != 0) return OggStart::kUnknown;
  if (length < kPageHeader) return OggStart::kNeedMore;
  int packet = kPageHeader + head[kPageHeader - 1];
  if (length < packet + kIdentification) return OggStart::kNeedMore;
  const unsigned char* id = head + packet;
  if (memcmp(id, kVorbis, sizeof kVorbis) != 0 || le32At(id + 7) != 0) return OggStart::kUnknown;
  *channels = id[11];
  uint32_t samplesPerSecond = le32At(id + 12);
  *rate = samplesPerSecond > 1000000 ? 0 : static_cast<int>(samplesPerSecond);
  if (*channels == 0 || *rate == 0) return OggStart::kUnknown;
  return *rate == 44100 && *channels == 2 ? OggStart::kCDAudio : OggStart::kOtherFormat;
}

const DecoderRow* findDecoder(const char* type) {
  for (const DecoderRow& row : kDecoders) {
    if (type != nullptr && strcasecmp(type, row.type) == 0) return &row;
  }
  return nullptr;
}

// Writing into the pipe of a decoder that has ended raises SIGPIPE in the
// writing thread. Around each write the signal is blocked in this thread;
// takePendingSigpipe takes back one raised by a failed write before the old
// mask returns, so the write simply fails with EPIPE.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipeOnly_);
    sigaddset(&pipeOnly_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeOnly_, &previous_);
  }
  ~SigpipeBlock() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t pipeOnly_;
  sigset_t previous_;
};

void takePendingSigpipe() {
  sigset_t pipeOnly;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  struct timespec none = {0, 0};
  sigtimedwait(&pipeOnly, nullptr, &none);
}

void setNonBlocking(int descriptor) {
  int flags = descriptor >= 0 ? fcntl(descriptor, F_GETFL) : -1;
  if (flags >= 0 && (flags & O_NONBLOCK) == 0) fcntl(descriptor, F_SETFL, flags | O_NONBLOCK);
}

// Copies one piece of decoder messages to the program log (level 5).
void logDecoderMessages(const Process& converter, char* text, ssize_t n) {
  text[n] = '\0';
  while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r')) text[--n] = '\0';
  if (logger.level() >= 5 && n > 0) {
    char prefix[32];
    snprintf(prefix, sizeof prefix, "S%05d ", static_cast<int>(converter.pid()));
    logger.log(5, String::empty + prefix + text);
  }
}

void putLE16(unsigned char* at, unsigned value) {
  at[0] = static_cast<unsigned char>(value);
  at[1] = static_cast<unsigned char>(value >> 8);
}

void putLE32(unsigned char* at, unsigned long value) {
  putLE16(at, static_cast<unsigned>(value & 0xFFFF));
  putLE16(at + 2, static_cast<unsigned>((value >> 16) & 0xFFFF));
}

}  // namespace

AudioToWAV::AudioToWAV(FILE* input)
    : input_(input),
      converter_(),
      inputRemaining_(0),
      inputPosition_(0),
      inputFill_(0),
      outputFill_(kHeaderSize),
      outputTotal_(0),
      state_(kAcceptingInput),
      decoderAwaited_(false),
      converterInputClosed_(false),
      pipesNonBlocking_(false),
      messagesEnded_(false) {
  memset(outputBuffer_, 0, kHeaderSize);
}

AudioToWAV::~AudioToWAV() {
  if (converter_ != nullptr) {
    int result = converter_->terminate();
    logger.debug("audioToWAV", "AudioToWAV: %s ended with %d, %lld bytes decoded",
                 converter_->program(), result, outputTotal_);
  }
}

AudioToWAV* AudioToWAV::create(const char* type) {
  const DecoderRow* row = findDecoder(type);
  if (row == nullptr) {
    throw new Exception(String::empty + "unknown audio track type " + (type != nullptr ? type : ""));
  }
  std::unique_ptr<AudioToWAV> converter(row->make());
  if (row->chosenFromStream) {
    converter->decoderAwaited_ = true;
  } else {
    converter->startDecoder(makeDecoder(*row));
  }
  return converter.release();
}

void AudioToWAV::startDecoder(Process* decoder) {
  std::unique_ptr<Process> process(decoder);
  process->logCommand();
  process->start(nullptr, true);
  setConverter(process.release());
}

Process* AudioToWAV::chooseDecoder(const unsigned char*, int, bool) { return nullptr; }

Process* OggToWAV::chooseDecoder(const unsigned char* head, int length, bool complete) {
  int rate = 0;
  int channels = 0;
  OggStart start = readOggStart(head, length, &rate, &channels);
  if (start == OggStart::kNeedMore && !complete) return nullptr;
  if (start == OggStart::kOtherFormat) {
    logger.debug("audioToWAV", "OggToWAV: %d Hz, %d channels: converted by %s", rate, channels,
                 config.getActiveValue(kOggConverting.programKey).c_str());
    return makeDecoder(kOggConverting);
  }
  // CD-format Vorbis, and whatever could not be read, go to ogg123 as
  // they stand: it decodes the former and judges the rest.
  return makeDecoder(*findDecoder("ogg"));
}

// Collects the start of the track in the input buffer until the decoder
// can be chosen, then starts it. Returns false while more input is needed
// and the announced input is used up; true once the choice is made (a
// decoder that failed to start, or none chosen, leaves no decoder).
bool AudioToWAV::startChosenDecoder() {
  while (decoderAwaited_) {
    bool complete = inputFill_ == kBufferSize || (inputRemaining_ == 0 && state_ != kAcceptingInput);
    Process* decoder = chooseDecoder(reinterpret_cast<const unsigned char*>(inputBuffer_), inputFill_, complete);
    if (decoder != nullptr || complete) {
      decoderAwaited_ = false;
      if (decoder != nullptr) startDecoder(decoder);
      break;
    }
    if (inputRemaining_ == 0) return false;
    appendInput(kStartStep);
  }
  return true;
}

void AudioToWAV::setConverter(Process* converter) { converter_.reset(converter); }

void AudioToWAV::setInput(FILE* input) { input_ = input; }

void AudioToWAV::addInput(int length) {
  if (length > 0) inputRemaining_ += length;
}

void AudioToWAV::endOfInput() {
  if (state_ == kAcceptingInput) state_ = kEndOfInput;
}

int AudioToWAV::getConverterResult() {
  if (converter_ == nullptr || state_ != kOutputEnded) return -1;
  return converter_->getResult();
}

bool AudioToWAV::inputPending() const {
  return inputRemaining_ > 0 || inputPosition_ < inputFill_;
}

void AudioToWAV::makePipesNonBlocking() {
  // Set once here rather than on every read and write: the loop in getData
  // runs once per few kilobytes of audio.
  setNonBlocking(converter_->stdoutFd());
  if (converter_->stdoutFd() >= 0) fcntl(converter_->stdoutFd(), F_SETPIPE_SZ, kOutputPipeSize);
  setNonBlocking(converter_->stderrFd());
  setNonBlocking(converter_->stdinFd());
  messagesEnded_ = converter_->stderrFd() < 0;
  pipesNonBlocking_ = true;
}

int AudioToWAV::getData(const char** out) {
  *out = outputBuffer_;
  if (decoderAwaited_) {
    // A start error leaves no decoder: the next call drops the input.
    if (!startChosenDecoder()) return 0;
  }
  if (converter_ == nullptr) {
    // Without a decoder nothing can be converted: the announced input is
    // dropped like that of a decoder that ended at once.
    state_ = kOutputEnded;
  } else if (!pipesNonBlocking_) {
    makePipesNonBlocking();
  }
  while (true) {
    if (state_ != kOutputEnded) {
      int ready = converter_->waitForPipes(!messagesEnded_);
      if (ready > 0 && (ready & Process::kStderrReady) != 0) readConverterMessages();
      if (ready < 0 || (ready & Process::kStdoutReady) != 0) readConverterOutput();
    }
    if (state_ == kOutputEnded) {
      if (inputPending()) {
        discardInput();
        throw new Exception("unexpected end of converter");
      }
      return handOut(out);
    }
    if (outputFill_ == kBufferSize) return handOut(out);
    if (inputRemaining_ == 0) {
      if (state_ == kAcceptingInput) return 0;
      if (state_ == kEndOfInput && inputPosition_ == inputFill_) {
        closeConverterInput();
        state_ = kStdinClosed;
      }
    }
    if (inputPosition_ == inputFill_ && inputRemaining_ > 0) refillInput();
    writeConverterInput();
  }
}

// One piece of the decoder's messages per turn, so that a decoder that
// writes nothing else still lets the loop go on feeding and reading it.
void AudioToWAV::readConverterMessages() {
  char text[kMessageChunk + 1];
  ssize_t n = read(converter_->stderrFd(), text, kMessageChunk);
  if (n > 0) {
    logDecoderMessages(*converter_, text, n);
  } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
    messagesEnded_ = true;
  }
}

void AudioToWAV::readConverterOutput() {
  int room = kBufferSize - outputFill_;
  if (room <= 0) return;
  ssize_t n = read(converter_->stdoutFd(), outputBuffer_ + outputFill_, static_cast<size_t>(room));
  if (n > 0) {
    outputFill_ += static_cast<int>(n);
    outputTotal_ += n;
  } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
    state_ = kOutputEnded;
  }
}

int AudioToWAV::handOut(const char** out) {
  *out = outputBuffer_;
  int length = outputFill_;
  outputFill_ = 0;
  return length;
}

void AudioToWAV::refillInput() {
  inputPosition_ = 0;
  inputFill_ = 0;
  appendInput(kBufferSize);
}

// Reads up to `most` bytes of announced input behind what the input buffer
// holds, no further than its end.
void AudioToWAV::appendInput(int most) {
  long long room = kBufferSize - inputFill_ < most ? kBufferSize - inputFill_ : most;
  size_t wanted = static_cast<size_t>(inputRemaining_ < room ? inputRemaining_ : room);
  if (wanted == 0) return;
  size_t n = input_ != nullptr ? fread(inputBuffer_ + inputFill_, 1, wanted, input_) : 0;
  if (n == 0) {
    // The stream is gone: the missing bytes will never come. What was
    // received is still decoded when the track is closed.
    inputRemaining_ = 0;
    throw new Exception("unexpected end of inStream");
  }
  inputRemaining_ -= static_cast<long long>(n);
  inputFill_ += static_cast<int>(n);
}

void AudioToWAV::writeConverterInput() {
  if (converterInputClosed_ || inputPosition_ >= inputFill_) return;
  SigpipeBlock sigpipe;
  ssize_t n = write(converter_->stdinFd(), inputBuffer_ + inputPosition_,
                    static_cast<size_t>(inputFill_ - inputPosition_));
  if (n > 0) {
    inputPosition_ += static_cast<int>(n);
  } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    // The decoder stopped reading (EPIPE): its output end decides what
    // comes next, and the input still held counts as remaining.
    if (errno == EPIPE) takePendingSigpipe();
    closeConverterInput();
  }
}

void AudioToWAV::closeConverterInput() {
  if (!converterInputClosed_) converter_->closeStdin();
  converterInputClosed_ = true;
}

void AudioToWAV::discardInput() {
  if (inputRemaining_ > 0 && input_ != nullptr) skipBytes(input_, static_cast<long>(inputRemaining_));
  inputRemaining_ = 0;
  inputPosition_ = 0;
  inputFill_ = 0;
}

void AudioToWAV::makeHeader(unsigned char header[kHeaderSize], long long dataSize) {
  // The RIFF sizes are 32-bit: a longer track cannot be described.
  unsigned long data = dataSize < 0 ? 0 : dataSize > 0xFFFFFFFFLL - 36 ? 0xFFFFFFFFUL - 36
                                                                        : static_cast<unsigned long>(dataSize);
  memcpy(header, "RIFF", 4);
  putLE32(header + 4, data + 36);
  memcpy(header + 8, "WAVE", 4);
  memcpy(header + 12, "fmt ", 4);
  putLE32(header + 16, 16);
  putLE16(header + 20, 1);       // PCM
  putLE16(header + 22, 2);       // channels
  putLE32(header + 24, 44100);   // samples per second
  putLE32(header + 28, 176400);  // bytes per second
  putLE16(header + 32, 4);       // block align
  putLE16(header + 34, 16);      // bits per sample
  memcpy(header + 36, "data", 4);
  putLE32(header + 40, data);
}

void AudioToWAV::writeHeader(int descriptor) {
  unsigned char header[kHeaderSize];
  makeHeader(header, outputTotal_);
  if (descriptor < 0 || pwrite(descriptor, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) {
    throw new Exception("cannot write track header");
  }
}

namespace {

TrackConverter* makeAudioToWAV(const char* type) { return AudioToWAV::create(type); }

}  // namespace

void installAudioConverters() {
  Session::setConverterFactory(&makeAudioToWAV);
  Session::setCDFormatCheck(&isCDFormatFile);
}

}  // namespace vel
