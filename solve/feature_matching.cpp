/*
 * Matches features between a project's images in one of two ways. matchWithColmap() leaves the
 * work to a COLMAP matcher subcommand, with the CPU as fallback. match() picks the image pairs
 * itself, has matchOnGpu() match them and lets COLMAP verify the pairs that come back. For the
 * vocabulary tree and for loop closures it takes candidates from retrieve(), which turns the
 * output of vocab_tree_retriever into pairs of image ids. Both ways work on the project's one
 * database, so the features must have been extracted into it first.
 */
#include "solve/colmap_runner.h"

#include "platform/error.h"
#include "core/log_store.h"
#include "core/project_paths.h"
#include "files/colmap_database.h"
#include "solve/gpu_matcher.h"
#include "solve/image_list.h"
#include "solve/image_pairs.h"

#include <set>

namespace vesk {
namespace {

std::string listsDir(const Project& project) { return project.colmapDir() + "/lists"; }

// A cancelled run is known only by its message, so the text has to stay the same wherever it is
// thrown or compared.
bool isCancelledError(const std::exception& error) {
  return std::string(error.what()) == "Cancelled";
}

}  // namespace

// Only the sequential matcher looks at haveVocabTree. Matcher::VocabTree passes the path on
// unchecked, so the caller must choose it only with a tree at hand.
void ColmapRunner::matchWithColmap(const Project& project, Matcher matcher, bool haveVocabTree,
                                   const std::string& vocabTree, const Progress& progress) {
  std::vector<std::string> args;
  switch (matcher) {
    case Matcher::Exhaustive:
      args = {"exhaustive_matcher"};
      break;
    case Matcher::VocabTree:
      args = {"vocab_tree_matcher", "--VocabTreeMatching.vocab_tree_path", vocabTree};
      break;
    case Matcher::Sequential:
    default:
      args = {"sequential_matcher", "--SequentialMatching.overlap",
              std::to_string(project.sparse.sequentialOverlap)};
      // Neighbours in the sequence are matched either way; the tree adds loop detection, which
      // finds places the camera came back to.
      if (haveVocabTree) {
        args.insert(args.end(), {"--SequentialMatching.loop_detection", "1",
                                 "--SequentialMatching.vocab_tree_path", vocabTree});
      }
      break;
  }
  const std::string command = args.front();
  args.insert(args.end(), {"--database_path", databasePath(project)});
  args.push_back(option(command, {"FeatureMatching.use_gpu", "SiftMatching.use_gpu"}));
  args.push_back(project.sparse.useGPU ? "1" : "0");
  // The value was pushed last, so this is its index. It is read before args is moved into the
  // call.
  const std::size_t gpuValueIndex = args.size() - 1;
  runWithCpuFallback("Matching features", std::move(args), gpuValueIndex, progress,
                     [&progress](const std::string& line) {
                       return parseMatchingLine(line, progress);
                     });
}

// vocabTree may be empty for the exhaustive and sequential matchers: the first ignores it, the
// second then leaves out the search for loop closures. Fails when no pair is left to verify.
void ColmapRunner::match(const Project& project, Matcher matcher, const std::string& vocabTree,
                         const Progress& progress) {
  const std::string database = databasePath(project);
  std::vector<ColmapDatabase::Image> images;
  {
    // The block ends the database object's life here, before the matching and the COLMAP steps
    // below open the same file.
    ColmapDatabase db(database);
    images = db.images();
  }
  // Pair lists hold two names separated by a blank, one pair per line.
  for (const ColmapDatabase::Image& image : images) {
    if (image.name.find(' ') != std::string::npos) throw Error("an image name contains a space");
    if (hasLineBreak(image.name)) throw Error("an image name contains a line break");
  }

  std::vector<ImagePair> pairs;
  std::string kind;
  if (matcher == Matcher::Exhaustive) {
    pairs = allPairs(images);
    kind = "exhaustive";
  } else if (matcher == Matcher::VocabTree) {
    std::vector<std::string> queries;
    queries.reserve(images.size());
    for (const ColmapDatabase::Image& image : images) queries.push_back(image.name);
    std::vector<ImagePair> retrieved;
    try {
      retrieved = retrieve(project, images, queries, vocabTree,
                           {"--num_images", "100", "--num_neighbors", "5", "--num_checks", "64"},
                           "Finding similar images", progress);
    } catch (const std::exception& error) {
      if (isCancelledError(error)) throw;
      throw Error("COLMAP could not find similar images");
    }
    // Retrieval can name a pair more than once. The set keeps the first one, so that no pair is
    // matched twice.
    std::set<std::uint64_t> seen;
    for (const ImagePair& pair : retrieved) {
      if (seen.insert(ColmapDatabase::pairId(pair.first, pair.second)).second) {
        pairs.push_back(pair);
      }
    }
    kind = "vocab tree";
    logLine(0, "Vocab tree: " + std::to_string(pairs.size()) + " similar pairs among " +
                   std::to_string(images.size()) + " images");
  } else {
    pairs = sequentialPairs(images, project.sparse.sequentialOverlap, true);
    kind = "sequential";
    if (!vocabTree.empty()) {
      std::vector<std::string> queries;
      // Every tenth image asks for loop closures, which keeps the retrieval short: 95 images give
      // the queries 0, 10 and so on up to 90, ten in all.
      for (std::size_t i = 0; i < images.size(); i += 10) queries.push_back(images[i].name);
      std::vector<ImagePair> retrieved;
      try {
        retrieved = retrieve(project, images, queries, vocabTree,
                             {"--num_images", "50", "--num_neighbors", "1"},
                             "Finding loop closures", progress);
      } catch (const std::exception& error) {
        if (isCancelledError(error)) throw;
        throw Error("COLMAP could not find loop-closure candidates");
      }
      // Filled with the sequential pairs first, so only pairs that the overlap did not already
      // cover are added and counted.
      std::set<std::uint64_t> seen;
      for (const ImagePair& pair : pairs) seen.insert(ColmapDatabase::pairId(pair.first, pair.second));
      std::size_t added = 0;
      for (const ImagePair& pair : retrieved) {
        if (seen.insert(ColmapDatabase::pairId(pair.first, pair.second)).second) {
          pairs.push_back(pair);
          ++added;
        }
      }
      logLine(0, "Loop closure: " + std::to_string(added) + " more pairs from " +
                     std::to_string(queries.size()) + " query images");
    }
  }

  logLine(0, "Matching " + std::to_string(pairs.size()) + " image pairs on the GPU (Vulkan, " +
                 kind + ")");
  if (progress) progress("Matching features on the GPU", 0.0);
  GpuMatchOptions options;
  options.maxRatio = 0.8f;
  options.maxAngle = 0.7f;
  options.crossCheck = true;
  options.minMatches = 15;
  const GpuMatchResult matched =
      matchOnGpu(GpuMatcher{gpu_, log_, cancelFlag_}, database, pairs, options, progress);

  // matchOnGpu() hands back image ids, but the list for COLMAP needs names.
  std::map<std::uint32_t, std::string> names;
  for (const ColmapDatabase::Image& image : images) names[image.id] = image.name;
  std::vector<std::string> lines;
  for (const auto& [a, b] : matched.toVerify) {
    const auto first = names.find(a);
    const auto second = names.find(b);
    if (first == names.end() || second == names.end()) continue;
    lines.push_back(first->second + " " + second->second);
  }
  const std::string pairList = listsDir(project) + "/gpu_pairs.txt";
  writeImageList(pairList, lines);
  // Stops here because the importer would have nothing to do with an empty list.
  if (lines.empty()) throw Error("no image pair shared enough features to verify");

  // The matching itself is done, so the GPU value is a fixed "0", whatever the project's setting,
  // and the step needs no fallback run.
  step("Verifying matches",
       {"matches_importer", "--database_path", database, "--match_list_path", pairList,
        "--match_type", "pairs",
        option("matches_importer", {"FeatureMatching.use_gpu", "SiftMatching.use_gpu"}), "0"},
       progress, [](const std::string& line) { return bracketFraction(line); }, true, true);
}

// The result may hold repeated pairs; both callers in match() filter them. The query list has one
// fixed file name and is overwritten by each call, so two calls must not run at the same time for
// one project.
std::vector<std::pair<std::uint32_t, std::uint32_t>> ColmapRunner::retrieve(
    const Project& project, const std::vector<ColmapDatabase::Image>& images,
    const std::vector<std::string>& queries, const std::string& vocabTree,
    const std::vector<std::string>& extraArgs, const std::string& label,
    const Progress& progress) {
  const std::string queryList = listsDir(project) + "/retrieval_queries.txt";
  writeImageList(queryList, queries);
  // COLMAP prints image names, so the parser needs the way back from name to id.
  std::map<std::string, std::uint32_t> ids;
  for (const ColmapDatabase::Image& image : images) ids[image.name] = image.id;

  std::vector<std::string> args = {"vocab_tree_retriever", "--database_path",
                                   databasePath(project), "--vocab_tree_path", vocabTree,
                                   "--query_image_list_path", queryList};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());

  // Lives outside the line callback because what the parser learns from one line has to last until
  // the next.
  RetrievalParseState state;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  // The callback fills pairs while the step runs. It returns no fraction because
  // parseRetrievalLine() is given progress and the number of queries itself.
  step(label, args, progress,
       [&](const std::string& line) -> std::optional<double> {
         parseRetrievalLine(line, ids, state, progress, label, queries.size(), pairs);
         return std::nullopt;
       },
       false, true);
  return pairs;
}

}  // namespace vesk
