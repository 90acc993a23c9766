// stb_image with only PNG and BMP, so no other format an outside file names is decoded (JPEG goes
// to libjpeg-turbo); image_guard checks what this release of stb leaves unchecked before it is
// called.
#include "files/stb_codecs.h"

#define STBI_ONLY_PNG
#define STBI_ONLY_BMP
#define STBI_NO_STDIO
#define STB_IMAGE_IMPLEMENTATION
#include <stb_image.h>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>
