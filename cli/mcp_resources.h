#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

// The projects' training reports as MCP resources, addressed by file URIs.
namespace vesk {

// "file://" and the path, every byte but letters, digits and "/-._~:" as %XX.
std::string fileUri(const std::string& utf8Path);
// The path a file URI (or a bare path) names; nothing when an escape is incomplete, not
// hexadecimal, or stands for a zero byte.
std::optional<std::string> pathFromFileUri(const std::string& uri);
// The path is output/training.log of a project folder (one holding project.json), after links
// and ".." are resolved: the only files resources/read opens.
bool isProjectTrainingLog(const std::string& utf8Path);
// Adds "psnr" and "ssim" from the last line of the log that begins "held-out".
void readHeldOutQuality(const std::string& logPath, nlohmann::json& object);
// Appends the project's output/training.log when resources/read would serve it and it is not
// listed yet.
void addTrainingLog(std::vector<std::string>& logs, const std::string& projectFolder);

}  // namespace vesk
