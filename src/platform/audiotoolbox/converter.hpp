// Sample-rate conversion of interleaved 32-bit float PCM behind the AudioConverter calls. A converter belongs to
// one thread at a time; its input procedure runs inside AudioConverterFillComplexBuffer on the caller's thread.
#pragma once

#include <cstdint>

#include "platform/coreaudio/types.hpp"

namespace tolvex::platform::audiotoolbox {

using coreaudio::AudioBufferList;
using coreaudio::AudioStreamBasicDescription;
using coreaudio::AudioStreamPacketDescription;
using coreaudio::OSStatus;

struct OpaqueAudioConverter;
using AudioConverterRef = OpaqueAudioConverter*;

// Supplies input: sets *io_number_data_packets to the packets handed over in io_data's first buffer (0 with a
// non-zero status: no more input for now). The data must stay valid until the procedure is called again or
// the fill returns.
using AudioConverterComplexInputDataProc = OSStatus (*)(AudioConverterRef converter,
                                                        std::uint32_t* io_number_data_packets,
                                                        AudioBufferList* io_data,
                                                        AudioStreamPacketDescription** out_packet_descriptions,
                                                        void* user_data);

inline constexpr OSStatus kAudioConverterErr_FormatNotSupported =
    static_cast<OSStatus>(coreaudio::fourcc("fmt?"));

// Source and destination must be packed, interleaved 32-bit float linear PCM with the same channel count and
// positive rates; only the rate may differ.
OSStatus AudioConverterNew(const AudioStreamBasicDescription* source, const AudioStreamBasicDescription* destination,
                           AudioConverterRef* out_converter);

// Converts until *io_output_data_packet_size frames are produced or the input procedure stops (status 0 with 0
// packets: end of input; any other status is returned). *io_output_data_packet_size becomes the frames written.
// Input left over when the output is full is kept for the next call; the resampler state is never reset.
OSStatus AudioConverterFillComplexBuffer(AudioConverterRef converter, AudioConverterComplexInputDataProc input_proc,
                                         void* user_data, std::uint32_t* io_output_data_packet_size,
                                         AudioBufferList* out_output_data,
                                         AudioStreamPacketDescription* out_packet_description);

OSStatus AudioConverterDispose(AudioConverterRef converter);

}  // namespace tolvex::platform::audiotoolbox
