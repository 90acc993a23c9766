/*
 * Gives each GPU test its own recorder, transfer and kernel registry on a context it only refers
 * to, plus helpers that move 32-bit words to and from device buffers.
 */
#pragma once

#include "gs/gpu/compute_recorder.h"
#include "gs/gpu/kernel_registry.h"
#include "gs/gpu/transfer.h"
#include "gs/gpu/vulkan_context.h"

#include "tests/support/thrown_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <memory>
#include <vector>

namespace vesk::gs {

// The process's shared context with a registry, a transfer and a recorder of the test's own.
class GpuTest : public ::testing::Test {
 protected:
  GpuTest()
      : context(openVulkanContext()),
        registry(std::make_unique<KernelRegistry>(context)),
        transfer(std::make_unique<Transfer>(context)),
        recorder(std::make_unique<ComputeRecorder>(context, *registry)) {}

  GpuBuffer deviceBuffer(const std::vector<std::uint32_t>& values, const char* name) {
    // An empty list still gets one word of storage, so the buffer can be bound.
    GpuBuffer buffer(context, std::max<std::size_t>(values.size(), 1) * 4, BufferKind::Device, name);
    transfer->upload(buffer, values.data(), values.size() * 4);
    return buffer;
  }

  // Work recorded by the recorder must be submitted and waited for before its results can be read
  // here.
  std::vector<std::uint32_t> read(const GpuBuffer& buffer, std::size_t count) {
    std::vector<std::uint32_t> values(count);
    transfer->download(buffer, values.data(), count * 4);
    return values;
  }

  VulkanContext& context;
  // Members are built in this order and destroyed in reverse: the recorder refers to the registry,
  // so it must come after it.
  std::unique_ptr<KernelRegistry> registry;
  std::unique_ptr<Transfer> transfer;
  std::unique_ptr<ComputeRecorder> recorder;
};

}  // namespace vesk::gs
