/*
 * The process exit code is whatever runMinimalTest returns, unchanged.
 */
#include "QV_API_MinimalTest/MinimalTest.h"

int main() { return runMinimalTest(); }
