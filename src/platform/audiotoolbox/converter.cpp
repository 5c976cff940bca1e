/*
 * Implements the AudioConverter calls on top of the Speex resampler. AudioConverterNew checks that
 * both formats are packed interleaved float PCM with matching channels, then builds a resampler
 * from the rate ratio. AudioConverterFillComplexBuffer pulls input through the caller's procedure
 * and resamples it into the single output buffer. Input that does not fit is copied into carry and
 * drained first on the next fill. New and Fill first return any status that cc::sim::take_failure
 * hands back, and cc::sim::count_converter is moved by +1 on creation and -1 on dispose.
 */
#include "platform/audiotoolbox/converter.hpp"

#include <speex/speex_resampler.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "platform/coreaudio/sim_shared.hpp"

namespace tolvex::platform::audiotoolbox {

namespace cc = coreaudio;

// Quality 5 keeps the pass band flat to well within 0.1 dB at speech rates and costs little per channel.
constexpr int kResamplerQuality = 5;

// carry holds interleaved samples, always whole frames, in the same channel layout as the output.
// While carry is non-empty, a fill never asks for new input.
struct OpaqueAudioConverter {
  SpeexResamplerState* state = nullptr;
  std::uint32_t channels = 0;
  std::vector<float> carry;  // input the last fill could not take
};

namespace {

// Packed means bytes_per_frame is exactly 4 times the channel count, for example 8 bytes for
// stereo. The rate must be positive and finite, and non-interleaved layouts are refused.
bool is_float_pcm(const AudioStreamBasicDescription& d) {
  const std::uint32_t ch = d.channels_per_frame;
  return d.format_id == cc::kAudioFormatLinearPCM &&
         (d.format_flags & cc::kAudioFormatFlagIsFloat) != 0 &&
         (d.format_flags & cc::kAudioFormatFlagIsNonInterleaved) == 0 && d.bits_per_channel == 32 && ch > 0 &&
         d.bytes_per_frame == 4 * ch && d.bytes_per_packet == 4 * ch && d.frames_per_packet == 1 &&
         d.sample_rate > 0 && std::isfinite(d.sample_rate);
}

// Feeds `frames` interleaved frames at `data`; returns the frames the resampler took.
std::uint32_t process(OpaqueAudioConverter& c, const float* data, std::uint32_t frames, float* out,
                      std::uint32_t* out_frames) {
  // Both lengths are in-out values: the resampler reduces in_len to the frames it consumed and
  // out_len to the frames it wrote.
  spx_uint32_t in_len = frames;
  spx_uint32_t out_len = *out_frames;
  speex_resampler_process_interleaved_float(c.state, data, &in_len, out, &out_len);
  *out_frames = out_len;
  return in_len;
}

}  // namespace

OSStatus AudioConverterNew(const AudioStreamBasicDescription* source, const AudioStreamBasicDescription* destination,
                           AudioConverterRef* out_converter) {
  if (!source || !destination || !out_converter) return cc::kAudio_ParamError;
  if (auto st = cc::sim::take_failure(cc::control::Call::ConverterNew)) return *st;
  if (!is_float_pcm(*source) || !is_float_pcm(*destination) ||
      source->channels_per_frame != destination->channels_per_frame)
    return kAudioConverterErr_FormatNotSupported;
  // Rates to the millihertz: the resampler takes an exact ratio and reduces it.
  auto num = static_cast<spx_uint32_t>(std::llround(source->sample_rate * 1000.0));
  auto den = static_cast<spx_uint32_t>(std::llround(destination->sample_rate * 1000.0));
  // The rounded integer rates are passed as the nominal rates beside the exact ratio. A rate under
  // 0.5 Hz rounds to 0 and is rejected just below.
  auto in_rate = static_cast<spx_uint32_t>(std::llround(source->sample_rate));
  auto out_rate = static_cast<spx_uint32_t>(std::llround(destination->sample_rate));
  if (num == 0 || den == 0 || in_rate == 0 || out_rate == 0) return kAudioConverterErr_FormatNotSupported;
  int err = 0;
  SpeexResamplerState* state = speex_resampler_init_frac(source->channels_per_frame, num, den, in_rate, out_rate,
                                                         kResamplerQuality, &err);
  // Any partly built state is destroyed, so a failed New leaves nothing allocated and the
  // converter count unchanged.
  if (!state || err != RESAMPLER_ERR_SUCCESS) {
    if (state) speex_resampler_destroy(state);
    return kAudioConverterErr_FormatNotSupported;
  }
  // Without this the first block would start with the filter's delay as silence.
  speex_resampler_skip_zeros(state);
  auto* converter = new OpaqueAudioConverter{state, source->channels_per_frame, {}};
  cc::sim::count_converter(1);
  *out_converter = converter;
  return 0;
}

OSStatus AudioConverterFillComplexBuffer(AudioConverterRef converter, AudioConverterComplexInputDataProc input_proc,
                                         void* user_data, std::uint32_t* io_output_data_packet_size,
                                         AudioBufferList* out_output_data, AudioStreamPacketDescription*) {
  // An injected failure still zeroes the output size, so the caller sees no frames.
  if (!converter || !input_proc || !io_output_data_packet_size || !out_output_data) return cc::kAudio_ParamError;
  if (auto st = cc::sim::take_failure(cc::control::Call::ConverterFillComplexBuffer)) {
    *io_output_data_packet_size = 0;
    return *st;
  }
  OpaqueAudioConverter& c = *converter;
  const std::uint32_t ch = c.channels;
  if (out_output_data->number_buffers < 1 || !out_output_data->buffers[0].data) return cc::kAudio_ParamError;
  // Room is the smaller of the requested frames and what the buffer's bytes hold. A request of 512
  // with a 1024-byte stereo buffer gives 128 frames.
  const std::uint32_t room = std::min<std::uint32_t>(
      *io_output_data_packet_size, out_output_data->buffers[0].data_byte_size / (4 * ch));
  auto* out = static_cast<float*>(out_output_data->buffers[0].data);
  std::uint32_t produced = 0;
  OSStatus status = 0;

  // The loop repeats because one resampler call may consume only part of the input. It stops when
  // a call neither consumes nor produces, so it cannot spin.
  auto run = [&](const float* data, std::uint32_t frames) -> std::uint32_t {
    std::uint32_t taken_total = 0;
    while (taken_total < frames && produced < room) {
      std::uint32_t out_frames = room - produced;
      std::uint32_t taken = process(c, data + static_cast<std::size_t>(taken_total) * ch, frames - taken_total,
                                    out + static_cast<std::size_t>(produced) * ch, &out_frames);
      produced += out_frames;
      taken_total += taken;
      if (taken == 0 && out_frames == 0) break;
    }
    return taken_total;
  };

  // Leftover input goes first so samples stay in order. If the output fills before carry drains,
  // the loop below never runs and no new input is requested.
  if (!c.carry.empty()) {
    auto frames = static_cast<std::uint32_t>(c.carry.size() / ch);
    std::uint32_t taken = run(c.carry.data(), frames);
    c.carry.erase(c.carry.begin(), c.carry.begin() + static_cast<std::ptrdiff_t>(taken) * ch);
  }
  while (produced < room && c.carry.empty()) {
    // Input is requested one frame per remaining output frame, whatever the rate ratio.
    std::uint32_t packets = room - produced;
    // A zeroed, aligned, one-buffer list on the stack for the procedure to fill.
    alignas(AudioBufferList) unsigned char list_bytes[sizeof(AudioBufferList)] = {};
    auto* in_list = reinterpret_cast<AudioBufferList*>(list_bytes);
    in_list->number_buffers = 1;
    in_list->buffers[0].number_channels = ch;
    AudioStreamPacketDescription* descriptions = nullptr;
    status = input_proc(converter, &packets, in_list, &descriptions, user_data);
    const auto& buffer = in_list->buffers[0];
    if (packets > 0 && buffer.data) {
      // Frames are capped by the buffer's bytes, so a packet count larger than the data is not
      // read past the end.
      std::uint32_t frames = std::min<std::uint32_t>(packets, buffer.data_byte_size / (4 * ch));
      const auto* data = static_cast<const float*>(buffer.data);
      std::uint32_t taken = run(data, frames);
      if (taken < frames)  // the caller's data is only lent until the next call; keep what was not taken
        c.carry.assign(data + static_cast<std::size_t>(taken) * ch, data + static_cast<std::size_t>(frames) * ch);
    }
    // The loop ends on a non-zero status, on zero packets or null data, or once input is left
    // over. A non-zero status is still returned after the frames already produced are reported.
    if (status != 0 || packets == 0 || !buffer.data) break;
  }
  *io_output_data_packet_size = produced;
  // The output buffer's byte size is rewritten to cover only the produced frames.
  out_output_data->buffers[0].data_byte_size = produced * 4 * ch;
  return status;
}

OSStatus AudioConverterDispose(AudioConverterRef converter) {
  if (!converter) return cc::kAudio_ParamError;
  speex_resampler_destroy(converter->state);
  delete converter;
  cc::sim::count_converter(-1);
  return 0;
}

}  // namespace tolvex::platform::audiotoolbox
