#pragma once

// The stb decoders and encoders are compiled once, in stb_codecs.cpp, with only the picture
// formats we read. These two live in stb_image_write's implementation section, so its header
// does not declare them.
extern "C" unsigned char* stbi_zlib_compress(unsigned char* data, int data_len, int* out_len,
                                             int quality);
extern "C" unsigned char* stbi_write_png_to_mem(const unsigned char* pixels, int stride_bytes,
                                                int x, int y, int n, int* out_len);
