/*
 * Saves RGBA frames as PNG files and picks single pixels out of them, taking rows as tightly
 * packed with 4 bytes per pixel.
 */
#include "support/Screenshot.h"

#include <stb_image_write.h>

#include <filesystem>

namespace qvtest {

std::string writeScreenshot(const Kelvara::ImageData& image, const std::string& name)
{
    const std::filesystem::path folder = std::filesystem::path(QV_TEST_BINARY_DIR) / "screenshots";
    // A failure to create the folder is not reported here; it shows when the PNG cannot be
    // written.
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    const std::string path = (folder / (name + ".png")).string();
    if (image.width <= 0 || image.height <= 0)
        return "";
    return stbi_write_png(path.c_str(), image.width, image.height, 4, image.rgba.data(), image.width * 4) ? path : "";
}

uint32_t pixelAt(const Kelvara::ImageData& image, int x, int y)
{
    // Outside the image the result is 0, the same as a black pixel.
    if (x < 0 || y < 0 || x >= image.width || y >= image.height)
        return 0;
    const size_t i = (static_cast<size_t>(y) * image.width + x) * 4;
    return (uint32_t(image.rgba[i]) << 16) | (uint32_t(image.rgba[i + 1]) << 8) | image.rgba[i + 2];
}

} // namespace qvtest
