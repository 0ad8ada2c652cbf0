/* The outside image-analysis engine as pixsieve calls it: two shared
 * libraries in the engine directory, the reader (libIAImageReaderShared.so)
 * that measures and decodes an image, and the engine (libIAEngineShared.so)
 * that judges the decoded pixels. Both are called from many worker threads
 * at once without a lock.
 *
 * A library of the engine includes this header as it is and defines the
 * functions; the plug-in defines IA_ENGINE_RESOLVED first and sees the
 * addresses it resolves at start-up instead, each null until then. */
#ifndef PIXSIEVE_IA_ENGINE_H
#define PIXSIEVE_IA_ENGINE_H

#ifdef __cplusplus
extern "C" {
#endif

#define IA_ENGINE_LIBRARY "libIAEngineShared.so"
#define IA_READER_LIBRARY "libIAImageReaderShared.so"

/* Reader: non-zero when it can read the image; then the width, the height
 * and the size in bytes of the blue-green-red buffer it decodes into. */
typedef char IACheckIfImageIsValid(const unsigned char* image, int length, int* width, int* height, int* buffer_size);
/* Reader: non-zero when the buffer (of buffer_size bytes) now holds the
 * image as blue-green-red pixels. */
typedef char IADecodeImageIntoBGRBuffer(const unsigned char* image, int length, unsigned char* buffer, int buffer_size);
/* Engine: 1 when ready. */
typedef int IAInitializeEngine(void);
typedef int IADeInitializeEngine(void);
/* Engine: the raw result, 0 to 10000, higher meaning more likely to be
 * blocked; reserved is -1. */
typedef int IACheckForVisualVirusFromBGRBuffer2(const unsigned char* buffer, int buffer_size, int width, int height,
                                                int sensitivity, int reserved);

#ifdef IA_ENGINE_RESOLVED
extern IACheckIfImageIsValid* CheckIfImageIsValid;
extern IADecodeImageIntoBGRBuffer* DecodeImageIntoBGRBuffer;
extern IAInitializeEngine* InitializeEngine;
extern IADeInitializeEngine* DeInitializeEngine;
extern IACheckForVisualVirusFromBGRBuffer2* CheckForVisualVirusFromBGRBuffer2;
#else
IACheckIfImageIsValid CheckIfImageIsValid;
IADecodeImageIntoBGRBuffer DecodeImageIntoBGRBuffer;
IAInitializeEngine InitializeEngine;
IADeInitializeEngine DeInitializeEngine;
IACheckForVisualVirusFromBGRBuffer2 CheckForVisualVirusFromBGRBuffer2;
#endif

#ifdef __cplusplus
}
#endif

#endif
