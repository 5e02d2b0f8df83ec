// Marks what the library exports; everything else is built with hidden visibility.
#pragma once

#define ZORIX_API __attribute__((visibility("default")))
