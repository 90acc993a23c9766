#pragma once

#include "ui/interface_image.h"

#include <imgui.h>

namespace vesk::gs {
class VulkanContext;
}
namespace vesk::ui {
class InterfaceRenderer;
}

namespace vesk {

// An image drawn by the interface: an embedded picture decoded and uploaded, registered with
// the interface renderer. Empty when loading failed. The renderer outlives it.
class Texture {
 public:
  Texture() = default;
  ~Texture() { destroy(); }
  Texture(const Texture&) = delete;
  Texture& operator=(const Texture&) = delete;

  // Decodes the embedded image of that name and uploads it; false, leaving the texture empty,
  // when that fails. The flag is reserved for texture kinds; 0 is a plain picture.
  bool load(const gs::VulkanContext& context, ui::InterfaceRenderer& renderer, const char* name,
            int flag = 0);
  void destroy();
  // Replaces the picture with width × height RGBA pixels; throws when the upload or the
  // registration fails, leaving the texture empty.
  void upload(const gs::VulkanContext& context, ui::InterfaceRenderer& renderer,
              const unsigned char* rgba, int width, int height);

  ImTextureID id() const { return id_; }
  int width() const { return width_; }
  int height() const { return height_; }

 private:
  ui::InterfaceRenderer* renderer_ = nullptr;
  ui::InterfaceImage image_;
  ImTextureID id_ = nullptr;
  int width_ = 0;
  int height_ = 0;
};

}  // namespace vesk
