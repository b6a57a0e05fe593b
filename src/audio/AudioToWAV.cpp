#include "audio/AudioToWAV.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

#include "burn/Process.h"
#include "config/Config.h"
#include "core/Exception.h"
#include "core/Log.h"
#include "core/StreamUtil.h"
#include "core/String.h"

namespace vel {

namespace {

constexpr int kMaxDecoderArgs = 16;

// One row per audio track type: the configuration key of the decoder
// program, its arguments, and the converter class that marks it.
struct DecoderRow {
  const char* type;
  const char* programKey;
  const char* arguments[kMaxDecoderArgs];
  AudioToWAV* (*make)();
};

template <class Converter>
AudioToWAV* makeConverter() {
  return new Converter(nullptr);
}

// The decoders write raw samples (host byte order, little-endian here) at
// 44100 Hz, 16 bit, two channels to standard output. sox spells 16-bit
// samples "-b 16"; without "-e signed-integer" it would keep the unsigned
// encoding of an 8-bit WAV file in the 16-bit output.
const DecoderRow kDecoders[] = {
    {"mp3", "mpg123Path", {"-q", "-r", "44100", "-s", "--stereo", "-"}, &makeConverter<MP3ToWAV>},
    {"ogg", "ogg123Path", {"-d", "raw", "-f", "-", "-q", "-"}, &makeConverter<OggToWAV>},
    {"wav",
     "soxPath",
     {"-t", ".wav", "-", "-t", ".raw", "-r", "44100", "-b", "16", "-e", "signed-integer", "-c", "2",
      "-"},
     &makeConverter<WAVToWAV>},
};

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

// Reads what the decoder has written to its standard error without waiting
// (the descriptor is non-blocking) and copies it to the program log (level
// 5), so that a talkative decoder does not fill that pipe and stall.
void drainDecoderMessages(Process* converter) {
  int descriptor = converter->stderrFd();
  if (descriptor < 0) return;
  char text[1024];
  ssize_t n;
  while ((n = read(descriptor, text, sizeof text - 1)) > 0) {
    text[n] = '\0';
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r')) text[--n] = '\0';
    if (config.logLevel >= 5 && n > 0) {
      char prefix[32];
      snprintf(prefix, sizeof prefix, "S%05d ", static_cast<int>(converter->pid()));
      logger.log(5, String::empty + prefix + text);
    }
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
      converterInputClosed_(false),
      outputNonBlocking_(false),
      loops_(0) {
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
  auto process = std::make_unique<Process>(config.getActiveValue(row->programKey).c_str());
  for (const char* argument : row->arguments) {
    if (argument == nullptr) break;
    process->addArg("%s", argument);
  }
  process->logCommand();
  process->start(nullptr, true);
  converter->setConverter(process.release());
  return converter.release();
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

int AudioToWAV::getData(const char** out) {
  *out = outputBuffer_;
  if (converter_ == nullptr) {
    // Without a decoder nothing can be converted: the announced input is
    // dropped like that of a decoder that ended at once.
    state_ = kOutputEnded;
  }
  if (!outputNonBlocking_ && converter_ != nullptr) {
    // Set once here rather than on every read: the loop below runs once
    // per few kilobytes of audio.
    setNonBlocking(converter_->stdoutFd());
    setNonBlocking(converter_->stderrFd());
    outputNonBlocking_ = true;
  }
  while (true) {
    if (state_ != kOutputEnded) {
      if (loops_++ % kMessageDrainInterval == 0) drainDecoderMessages(converter_.get());
      converter_->waitForIO();
      readConverterOutput();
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
  size_t wanted = inputRemaining_ < kBufferSize ? static_cast<size_t>(inputRemaining_) : kBufferSize;
  size_t n = input_ != nullptr ? fread(inputBuffer_, 1, wanted, input_) : 0;
  if (n == 0) {
    // The stream is gone: the missing bytes will never come. What was
    // received is still decoded when the track is closed.
    inputRemaining_ = 0;
    throw new Exception("unexpected end of inStream");
  }
  inputRemaining_ -= static_cast<long long>(n);
  inputPosition_ = 0;
  inputFill_ = static_cast<int>(n);
}

void AudioToWAV::writeConverterInput() {
  if (converterInputClosed_ || inputPosition_ >= inputFill_) return;
  SigpipeBlock sigpipe;
  ssize_t n = converter_->writeStdin(inputBuffer_ + inputPosition_,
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

void AudioToWAV::writeHeader(FILE* file) {
  unsigned char header[kHeaderSize];
  makeHeader(header, outputTotal_);
  if (file == nullptr || fseek(file, 0, SEEK_SET) != 0 ||
      fwrite(header, 1, sizeof header, file) != sizeof header || fflush(file) != 0) {
    throw new Exception("cannot write track header");
  }
}

}  // namespace vel
