// The kinds of node block that walks over a file's tree pass down, shared
// by the checker and the dump layer.
#pragma once

constexpr int TYPE_INODE = 37;
constexpr int TYPE_DIRECT_NODE = 43;
constexpr int TYPE_INDIRECT_NODE = 53;
constexpr int TYPE_DOUBLE_INDIRECT_NODE = 67;
constexpr int TYPE_XATTR = 77;
