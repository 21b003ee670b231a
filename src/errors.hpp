/*
 * Turns one list of names into the program's error codes and carries them to callers in return
 * values instead of exceptions. An operation returns a Result made from its value or from fail.
 * TRY then unwraps it or leaves the enclosing function with the same code, while MUST ends the
 * process through must_failed. Code that may throw std::bad_alloc, such as a growing container, is
 * wrapped in catch_oom so that its failure joins the same path. Both macros are GNU statement
 * expressions, which lets them yield a value in the middle of an expression and, for TRY, return
 * from the function around it.
 */
#pragma once
// The program-wide error set and the Result type every fallible operation returns.
//
// Names are printed ("error.Name"), so their spelling is part of the output,
// oddities included. Add a name to VELL_ERRORS and it gets its printed form too.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <new>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

// X is a macro supplied by the user of the list and is applied once to each name, so the
// enumerators can't drift from the list. The group headings must stay block comments: the
// backslashes join the whole list into one line, and a double-slash comment would swallow every
// name after it. Each entry but the last needs its trailing backslash. A name may appear only
// once, since a repeated enumerator doesn't compile.
#define VELL_ERRORS(X)                               \
  /* shell */                                        \
  X(OutOfMemory)                                     \
  X(initError)                                       \
  X(windowError)                                     \
  X(WidgetIsNull)                                    \
  /* system file errors, passed on by name */        \
  X(FileNotFound)                                    \
  X(AccessDenied)                                    \
  X(IsDir)                                           \
  X(NameTooLong)                                     \
  X(SymLinkLoop)                                     \
  X(ProcessFdQuotaExceeded)                          \
  X(SystemFdQuotaExceeded)                           \
  X(SystemResources)                                 \
  X(InputOutput)                                     \
  X(FileTooBig)                                      \
  X(Unexpected)                                      \
  /* renderer context and swapchain */               \
  X(VkInstanceCreationFailure)                       \
  X(SufaceCreationFailure)                           \
  X(NoPhysicalDevicesAvailable)                      \
  X(NoSuitablePhysicalDeviceFound)                   \
  X(NoGraphicsFamilyQueueFound)                      \
  X(NoPresentFamilyQueueFound)                       \
  X(FailedToCreateLogicalDevice)                     \
  X(VkCmdBeginRenderingNotFound)                     \
  X(VkCmdEndRenderingNotFound)                       \
  X(VkGetBufferDeviceAddressNotFound)                \
  X(vkCmdPipelineBarrier2NotFound)                   \
  X(CommandPoolCreationFailure)                      \
  X(CommandBufferCreationFailure)                    \
  X(SemaphoreCreationFailure)                        \
  X(VmaAllocatorCreationFailure)                     \
  X(QRendContextDeviceWaitIdleFailure)               \
  X(NoPhysicalDeviceSurfaceFormatsFound)             \
  X(NoPhysicalDeviceSurfacePresentModesFound)        \
  X(NoVkSurfaceFormatKHRsAvailable)                  \
  X(SwapchainCreationFailure)                        \
  X(ImageViewCreationFailure)                        \
  /* frame protocol */                               \
  X(WaitForFencesFailure)                            \
  X(ResetFencesFailure)                              \
  X(AcquireNextImageFailure)                         \
  X(ResetCommandBufferFailure)                       \
  X(BeginCommandBufferFailure)                       \
  X(EndCommandBufferFailure)                         \
  X(QueueSubmitFailure)                              \
  X(QueuePresentFailure)                             \
  X(DeviceWaitIdleFailure)                           \
  /* GPU device, immediate submissions, buffers */   \
  X(ImmediateCommandBufferResetFencesFailure)        \
  X(ImmediateCommandBufferResetCommandBufferFailure) \
  X(ImmediateCommandBufferBeginCommandBufferFailure) \
  X(ImmediateCommandBufferEndCommandBufferFailure)   \
  X(ImmediateCommandBufferQueueSubmitFailure)        \
  X(ImmediateCommandbufferVkWaitForFencesFailure)    \
  X(VmaCreateBufferError)                            \
  X(GpuResizableBufferUploadFailure)                 \
  /* GPU images and the image manager */             \
  X(GpuImageAllocationFailure)                       \
  X(VerticesCopyFailure)                             \
  X(ImageManagerVkCreateDescriptorPoolFailure)       \
  X(ImageManagerVkCreateDescriptorSetLayoutFailure)  \
  X(ImageManagerVkAllocateDescriptorSetsFailure)     \
  X(ImageManagerVkCreateSamplerFailure)              \
  X(ImageManagerFull)                                \
  /* pipelines */                                    \
  X(ShaderModuleCreationFailure)                     \
  X(VertexShaderPathNotSpecified)                    \
  X(FragmentShaderPathNotSpecified)                  \
  X(ColourAttachmentFormatNotSpecified)              \
  X(PipelineLayoutCreationFailure)                   \
  X(GraphicsPipelineCreationFailure)                 \
  /* CPU images */                                   \
  X(CpuImageLoadFileTypeUnknown)                     \
  X(CpuImageLoadFailure)                             \
  X(CpuImageFreeImage_OpenMemoryFailure)             \
  X(CpuImageLoadFromMemoryFailure)                   \
  X(CpuImageTextureHasNoCpuImage)                    \
  X(CpuImageCpuImageHasNoBufferView)                 \
  X(CpuImageBufferViewHasNoBuffer)                   \
  X(CpuImageBufferHasNoData)                         \
  X(CpuImageSizeOutOfRange)                          \
  X(CpuImageSizeUnknownBeforeDecoding)               \
  X(CpuImageHeaderOutOfRange)                        \
  /* glTF and meshes */                              \
  X(Gltf_CgltfParseFileFailure)                      \
  X(Gltf_DataIsNull)                                 \
  X(ModelLoaderLoadBuffersFailed)                    \
  X(ModelLoaderTooFewMeshes)                         \
  X(ModelLoderAttributeNotFound)                     \
  X(CpuMeshAttributesHaveDifferentCounts)            \
  X(ModelLoaderPrimitiveHasNoMaterial)               \
  X(ModelLoaderReadBufferViaAccessorError)           \
  X(ModelLoaderIndexOutOfRange)                      \
  X(GpuMeshInvalidImageResource)                     \
  /* tile world */                                   \
  X(MeshNotFound)                                    \
  X(TileSetHasNoTexture)                             \
  X(TileBaseNotFound)                                \
  X(ChunkLocalPositionOutOfBounds)                   \
  X(ChunkMeshTooLarge)                               \
  X(ChunkNotFound)                                   \
  /* text and UI */                                  \
  X(Text_FtInitFailure)                              \
  X(Text_FtNewFaceFailure)                           \
  X(Text_FtSetPixelSizesFailure)                     \
  X(Text_FtLoadCharFailure)                          \
  X(Text_FtRenderGlyphFailure)                       \
  X(Text_FreeImageAllocateFailure)                   \
  X(Text_FreeImageSaveFailure)                       \
  X(WidthError)                                      \
  X(HeightError)                                     \
  /* editor and tokeniser */                         \
  X(TokenisationFailed)                              \
  X(TokeniserInvalidUtf8String)                      \
  X(InvalidUtf8)

namespace vell {

// Values follow list order from 0: OutOfMemory is 0, initError 1, windowError 2. Inserting a name
// in the middle renumbers all that follow, so a number is only meaningful within one build. Zero
// is a real error and not a "no error" value; success is expressed by Result alone.
enum class Error : std::uint16_t {
// The comma belongs to the expansion because the list has no separators; the one left after the
// last name is legal in an enum. The macro is undefined again right after use, so it doesn't leak
// into files that include this header.
#define VELL_ERROR_ENUMERATOR(name) name,
  VELL_ERRORS(VELL_ERROR_ENUMERATOR)
#undef VELL_ERROR_ENUMERATOR
};

// The bare name, as written in VELL_ERRORS.
std::string_view error_name(Error error) noexcept;

// With the default argument, Result<> carries success or an Error and no value, and `return {};`
// means success. An error can cross between value types because std::unexpected holds only the
// Error: in core, a Result<Window> failing with windowError leaves through TRY as a Result<> with
// windowError.
template <class T = void>
using Result = std::expected<T, Error>;

// Shorthand for the error branch of a Result: `return fail(Error::X);`.
constexpr std::unexpected<Error> fail(Error error) noexcept { return std::unexpected(error); }

// Runs `f` and turns std::bad_alloc (the only exception our containers throw) into OutOfMemory.
template <class F>
auto catch_oom(F&& f) noexcept -> Result<std::remove_cvref_t<decltype(f())>>
requires(!std::is_void_v<decltype(f())>) {
  try {
    // The result is built inside the try block. If f returns a reference, the value is copied
    // here, and a std::bad_alloc from that copy is caught too.
    return f();
  } catch (const std::bad_alloc&) {
    // Other exception types are not caught and would meet the noexcept, which calls
    // std::terminate.
    return fail(Error::OutOfMemory);
  }
}
// Void callables need their own overload because a Result<> can't be constructed from a void
// expression. The two requires clauses are exact opposites, so a given callable matches one
// overload only. FlyweightStore::push lands here, as its lambda returns nothing.
template <class F>
auto catch_oom(F&& f) noexcept -> Result<>
requires std::is_void_v<decltype(f())> {
  try {
    f();
    return {};
  } catch (const std::bad_alloc&) {
    // Nothing that f did before throwing is undone here. A caller that promises an unchanged state
    // must get that from f itself, as FlyweightStore does with push_back and its nothrow-move
    // assertion.
    return fail(Error::OutOfMemory);
  }
}

// Reached from MUST with the text of the expression and the place where the macro was used. The
// definition must never return: MUST goes on to read the value straight after this call, and the
// compiler may assume that point is not reached with an error.
[[noreturn]] void must_failed(const char* expression, Error error, const char* file, int line) noexcept;

}  // namespace vell

// TRY(expr): evaluates a Result; on error returns the error from the enclosing function,
// otherwise yields the value (by value: a Result of a reference is refused).
#define TRY(...)                                                                                       \
  __extension__({                                                                                      \
    auto&& vell_try_result_ = (__VA_ARGS__);                                                           \
    static_assert(!std::is_lvalue_reference_v<decltype((__VA_ARGS__))>, "TRY needs a Result prvalue"); \
    if (!vell_try_result_.has_value()) [[unlikely]]                                                    \
      return ::std::unexpected(vell_try_result_.error());                                              \
    std::move(vell_try_result_).value();                                                               \
  })

// MUST(expr): for Results that cannot fail here; aborts with a message if they do.
#define MUST(...)                                                                       \
  __extension__({                                                                       \
    auto&& vell_must_result_ = (__VA_ARGS__);                                           \
    if (!vell_must_result_.has_value()) [[unlikely]]                                    \
      ::vell::must_failed(#__VA_ARGS__, vell_must_result_.error(), __FILE__, __LINE__); \
    std::move(vell_must_result_).value();                                               \
  })

// Lets an Error be passed straight to fmt. Parsing of the format specification is inherited from
// the string_view formatter; only the writing is replaced.
template <>
struct fmt::formatter<vell::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(vell::Error error, Ctx& ctx) const {
    // format_to returns the position after the prefix. The name has to continue from `out`, and
    // the final position goes back to fmt so that following text lands behind it. Error::initError
    // gives "error.initError".
    auto out = fmt::format_to(ctx.out(), "error.");
    return fmt::format_to(out, "{}", vell::error_name(error));
  }
};
