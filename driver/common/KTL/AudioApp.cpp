/*
 * Runs the headphone convolution on audio whose stream rate may differ from the 44.1 kHz
 * processing rate. SetFormat picks a conversion direction and an integer factor, and sizes the
 * stream-side block from them. Process gathers caller samples into streamIn_, hands back samples
 * from streamOut_, and calls ProcessBlock each time a stream block fills. ProcessBlock converts
 * the inputs to kEngineBlock processing samples, convolves them to two outputs and converts those
 * back to the stream rate. Init must succeed before SetFormat, and SetFormat before Process, which
 * otherwise refuses the data.
 */
#include "driver/common/KTL/AudioApp.h"

#include <algorithm>

#include "platform/dsp/vector.h"

bool CAudioApp::Init() {
  ready_ = fir_.Init();
  return ready_;
}

// Any failure below leaves configured_ false, so Process refuses data until a later SetFormat
// succeeds.
bool CAudioApp::SetFormat(uint32_t rate, uint32_t inputs, uint32_t outputs, uint32_t block) {
  configured_ = false;
  if (!ready_ || rate == 0 || inputs == 0 || inputs > kMaxInputs) return false;
  int mode = 0;
  uint32_t factor = 1;
  uint32_t streamBlock = kEngineBlock;
  // Integer division sets the factor. 88200 gives mode 1, factor 2 and a stream block of 2 ×
  // kEngineBlock, while 48000 gives mode 1 with factor 1 and an unchanged block.
  if (rate > kProcessingRate) {
    mode = 1;
    factor = rate / kProcessingRate;
    streamBlock = kEngineBlock * factor;
  } else if (rate < kProcessingRate) {
    mode = -1;
    factor = kProcessingRate / rate;
    // The stream block must be a whole fraction of the engine block: 22050 gives factor 2 and half
    // an engine block.
    if (factor == 0 || kEngineBlock % factor != 0) return false;
    streamBlock = kEngineBlock / factor;
  }
  // Low-passes exist for factors 1 and 2 only, and a stream block must fit the converters.
  if (factor < 1 || factor > 2 || streamBlock > kMaxStreamBlock) return false;
  // Converters and buffers are set up for all eight inputs, not just `inputs`, because Process
  // accepts 2, 6 or 8 channels whatever was configured.
  for (uint32_t c = 0; c < kMaxInputs; ++c) {
    if (!src_[c].Init(factor) || !streamIn_[c].Allocate(kMaxStreamBlock) || !procIn_[c].Allocate(kEngineBlock)) return false;
  }
  for (uint32_t c = 0; c < kOutputs; ++c) {
    if (!outSrc_[c].Init(factor) || !streamOut_[c].Allocate(kMaxStreamBlock) || !procOut_[c].Allocate(kEngineBlock)) return false;
  }
  rate_ = rate;
  mode_ = mode;
  factor_ = factor;
  streamBlock_ = streamBlock;
  inputs_ = inputs;
  fill_ = 0;
  fir_.Reset();
  configured_ = true;
  return true;
}

void CAudioApp::Reset() {
  fir_.Reset();
  for (uint32_t c = 0; c < kMaxInputs; ++c) {
    src_[c].Reset();
    qm::dsp::Zero(streamIn_[c].data(), streamIn_[c].size());
  }
  for (uint32_t c = 0; c < kOutputs; ++c) {
    outSrc_[c].Reset();
    qm::dsp::Zero(streamOut_[c].data(), streamOut_[c].size());
  }
  fill_ = 0;
}

bool CAudioApp::Process(const float* const* inputs, uint32_t nIn, float* const* outputs, uint32_t mOut,
                        uint32_t count) {
  if (!configured_ || !inputs || !outputs || mOut != kOutputs || (nIn != 2 && nIn != 6 && nIn != 8)) return false;
  for (uint32_t c = 0; c < nIn; ++c)
    if (!inputs[c]) return false;
  if (!outputs[0] || !outputs[1]) return false;
  if (nIn != activeInputs_) {
    // Channels that stop existing must not leave their last block behind.
    for (uint32_t c = nIn; c < kMaxInputs; ++c) qm::dsp::Zero(streamIn_[c].data(), streamIn_[c].size());
    activeInputs_ = nIn;
  }
  const float guard = gain_ * 1e-10f;  // keeps the recursive filters out of denormals in silence
  uint32_t done = 0;
  while (done < count) {
    // A piece never crosses a block boundary. With a 256-sample stream block, fill_ at 200 and
    // count 100, pieces of 56 and 44 are taken, and a block is processed between them.
    const uint32_t piece = std::min(count - done, streamBlock_ - fill_);
    for (uint32_t c = 0; c < nIn; ++c) qm::dsp::AddC(inputs[c] + done, guard, streamIn_[c].data() + fill_, piece);
    // Inputs are read before the outputs (possibly the same buffers) are written.
    for (uint32_t c = 0; c < kOutputs; ++c) qm::dsp::Copy(streamOut_[c].data() + fill_, outputs[c] + done, piece);
    fill_ += piece;
    done += piece;
    if (fill_ == streamBlock_) {
      ProcessBlock();
      fill_ = 0;
    }
  }
  return true;
}

void CAudioApp::ProcessBlock() {
  ConvertInput();
  ProcessCore();
  ConvertOutput();
}

void CAudioApp::ConvertInput() {
  // Converters run all channels in lockstep; channels that do not exist are zero.
  CSrc* group[kMaxInputs];
  float* out[kMaxInputs];
  const float* in[kMaxInputs];
  uint32_t count = 0;
  // One call converts every gathered channel together. Mode 1 downsamples the stream to the
  // processing rate and mode −1 upsamples it; mode 0 never gathers any channel.
  auto flush = [&] {
    if (count == 0) return;
    if (mode_ == 1)
      CSrc::DownsampleGroup(group, out, in, count, streamBlock_);
    else
      CSrc::UpsampleGroup(group, out, in, count, streamBlock_);
    count = 0;
  };
  for (uint32_t c = 0; c < kMaxInputs; ++c) {
    if (c >= activeInputs_) {
      qm::dsp::Zero(procIn_[c].data(), kEngineBlock);
    } else if (mode_ == 0) {
      qm::dsp::Copy(streamIn_[c].data(), procIn_[c].data(), kEngineBlock);
    } else {
      group[count] = &src_[c];
      out[count] = procIn_[c].data();
      in[count] = streamIn_[c].data();
      ++count;
    }
  }
  flush();
}

void CAudioApp::ProcessCore() {
  const float* ins[kMaxInputs];
  for (uint32_t c = 0; c < kMaxInputs; ++c) ins[c] = procIn_[c].data();
  float* outs[kOutputs] = {procOut_[0].data(), procOut_[1].data()};
  // A failed convolution yields a silent block rather than leaving stale samples in the outputs.
  if (!fir_.Process(outs, kOutputs, ins, activeInputs_, kEngineBlock)) {
    qm::dsp::Zero(outs[0], kEngineBlock);
    qm::dsp::Zero(outs[1], kEngineBlock);
  }
}

void CAudioApp::ConvertOutput() {
  if (mode_ == 0) {
    for (uint32_t c = 0; c < kOutputs; ++c) qm::dsp::Copy(procOut_[c].data(), streamOut_[c].data(), kEngineBlock);
    return;
  }
  // The direction is the reverse of ConvertInput's: mode 1 upsamples back to the stream rate, and
  // mode −1 downsamples.
  CSrc* group[kOutputs] = {&outSrc_[0], &outSrc_[1]};
  float* out[kOutputs] = {streamOut_[0].data(), streamOut_[1].data()};
  const float* in[kOutputs] = {procOut_[0].data(), procOut_[1].data()};
  if (mode_ == 1)
    CSrc::UpsampleGroup(group, out, in, kOutputs, kEngineBlock);
  else
    CSrc::DownsampleGroup(group, out, in, kOutputs, kEngineBlock);
}
