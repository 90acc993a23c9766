/*
 * Turns RGBA pixels into an interface image and registers its view with the renderer, which gives
 * the id that ImGui draws. Pixels come either from a decoded embedded picture or straight from the
 * caller, and both paths release the old picture first. The renderer pointer and size are stored
 * only after registration succeeds, so a failure leaves an empty texture.
 */
#include "app/texture.h"

#include "app/embedded_images.h"
#include "files/image_io.h"
#include "platform/error.h"
#include "ui/interface_renderer.h"

#include <exception>
#include <optional>

namespace vesk {

bool Texture::load(const gs::VulkanContext& context, ui::InterfaceRenderer& renderer,
                   const char* name, int /*flag*/) {
  destroy();
  const EmbeddedImage* embedded = findEmbeddedImage(name);
  if (!embedded) return false;
  const std::optional<gs::RGBA8Image> pixels = gs::decodeRGBA8(embedded->bytes, embedded->size);
  if (!pixels) return false;
  const int w = pixels->width, h = pixels->height;
  try {
    image_ = ui::InterfaceImage(context, static_cast<std::uint32_t>(w),
                                static_cast<std::uint32_t>(h), pixels->pixels.data());
  } catch (const std::exception&) {
    // The image constructor's exception becomes a false result here, while upload() lets it
    // through.
    return false;
  }
  id_ = renderer.addTexture(image_.view());
  if (!id_) {
    image_ = ui::InterfaceImage();
    return false;
  }
  renderer_ = &renderer;
  width_ = w;
  height_ = h;
  return true;
}

void Texture::upload(const gs::VulkanContext& context, ui::InterfaceRenderer& renderer,
                     const unsigned char* rgba, int width, int height) {
  destroy();
  image_ = ui::InterfaceImage(context, static_cast<std::uint32_t>(width),
                              static_cast<std::uint32_t>(height), rgba);
  id_ = renderer.addTexture(image_.view());
  if (!id_) {
    image_ = ui::InterfaceImage();
    throw Error("No interface texture is left for the frame preview.");
  }
  renderer_ = &renderer;
  width_ = width;
  height_ = height;
}

void Texture::destroy() {
  // Unregistered while the image still exists, because the registration was made with its view.
  if (renderer_ && id_) renderer_->removeTexture(id_);
  renderer_ = nullptr;
  id_ = nullptr;
  image_ = ui::InterfaceImage();
  width_ = height_ = 0;
}

}  // namespace vesk
