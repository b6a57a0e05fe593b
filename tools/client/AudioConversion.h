// AudioConversion: the audio files of an audio CD as tracks the server
// takes. WAV, MP3 and Ogg files go as they are (MP3 only when the server
// decodes MP3; otherwise it is converted too); FLAC and every other
// format sox reads are converted on this machine into CD-format WAV files
// in a private temporary folder that is removed with the object. sox runs
// as a child process with its arguments as words (no shell).
// One thread; owns the temporary folder.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "UploadPlan.h"

namespace vel::client {

class AudioConversion {
 public:
  AudioConversion() = default;
  ~AudioConversion();
  AudioConversion(const AudioConversion&) = delete;
  AudioConversion& operator=(const AudioConversion&) = delete;

  // The track items for `files`, in order. `serverDecodesMp3`: whether the
  // server announced MP3 decoding. `onConvert` is told each file that is
  // converted. Throws ClientError(kExitFailed) when a file is missing or
  // sox fails on it.
  std::vector<UploadItem> tracks(const std::vector<std::string>& files, bool serverDecodesMp3,
                                 const std::function<void(const std::string&)>& onConvert);

  // The track type the server takes for `path` as it is ("wav", "mp3",
  // "ogg"), or "" when it must be converted.
  static std::string directType(const std::string& path, bool serverDecodesMp3);

 private:
  std::string convert(const std::string& file, size_t number);

  std::string folder_;
};

}  // namespace vel::client
