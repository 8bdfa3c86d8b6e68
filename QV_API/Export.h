// The export macro of the library's API. The library builds with hidden visibility: what its
// headers declare in the system's namespaces is exported, code of the libraries it uses is not.
#pragma once

#if defined(SWIG)
#define QV_API_EXPORT
#elif defined(_WIN32)
#define QV_API_EXPORT __declspec(dllexport)
#else
#define QV_API_EXPORT __attribute__((visibility("default")))
#endif
