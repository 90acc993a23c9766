/* Loads like ONNX Runtime but serves no API table of the version asked for. */
#include <stddef.h>
#include <stdint.h>

typedef struct FakeApiBase {
  const void* (*GetApi)(uint32_t version);
  const char* (*GetVersionString)(void);
} FakeApiBase;

static const void* noApi(uint32_t version) {
  (void)version;
  return NULL;
}
static const char* version(void) { return "0.0.0"; }
static const FakeApiBase base = {noApi, version};

const FakeApiBase* OrtGetApiBase(void) { return &base; }
void* OrtSessionOptionsAppendExecutionProvider_DML(void* options, int device) {
  (void)options;
  (void)device;
  return NULL;
}
