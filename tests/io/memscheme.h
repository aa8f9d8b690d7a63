// The "mem" scheme of the IO tests: a small file system in memory (files of bytes, folders and links by path),
// a handler whose connections are built on the connection base (so copies and moves take the base's defaults),
// byte-vector streams on the stream bases that can be told to fail after n blocks, and a folder iterator on the
// browse base. The Url path names a node ("a/b/c"); a node's parent folder need not exist.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "zelvo/ioconnection.h"
#include "zelvo/objectsystem.h"
#include "zelvo/registrybase.h"

namespace memtest
{

enum class KIND
{
    FILE,
    DIRECTORY,
    LINK,
};

struct Node
{
    KIND kind = KIND::FILE;
    std::string bytes;
    // Reported by IoGetAttributes and the time slots when set; NONE/0 nodes answer FunctionNotImplementedError.
    zelvo::IOATTRIBUTES attributes = zelvo::IOATTRIBUTES::NONE;
    zelvo::Int64 times[3] = {0, 0, 0};
    bool hasTimes = false;
};

// The one file system of the scheme, with the test's plans and counters.
struct MemFileSystem
{
    std::mutex lock;
    std::map<std::string, Node> nodes;
    // Bytes an input stream gives per ReadEOS (blocks of a copy).
    zelvo::Int64 blockSize = 10;
    // An input stream fails its ReadEOS after this many blocks (-1: never).
    int failReadAfterBlocks = -1;
    // A delete of this path fails (empty: none).
    std::string failDelete;
    int inputOpens = 0;
    int outputOpens = 0;
    int inputCloses = 0;
    int outputCloses = 0;
    // The paths deleted, in order.
    std::vector<std::string> deleted;
    // Called (outside the lock) when an input stream is opened on a node and before a node is deleted, with its
    // path; empty: nothing.
    std::function<void(const std::string& path)> onOpenInput;
    std::function<void(const std::string& path)> onDelete;

    void Clear();
    void AddFile(const std::string& path, const std::string& bytes);
    void AddFolder(const std::string& path);
    void AddLink(const std::string& path);
    bool Has(const std::string& path);
    std::string Bytes(const std::string& path);
};

MemFileSystem& Fs();

// "mem:///<path>".
zelvo::Url MemUrl(const std::string& path);

// Registers the "mem" handler under "net.zelvo.iohandler.test.mem" while the handle lives.
zelvo::RegistrationHandle RegisterMemHandler();

// A mem input stream over bytes (not a node), counted in the file system's counters.
zelvo::Result<zelvo::InputStreamRef> CreateMemInputStream(const std::string& bytes);

} // namespace memtest
