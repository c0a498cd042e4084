/*
 * Supplies the error category that turns unixfs error codes into text. A {} in a message is filled
 * from what the Error was built with: its arguments in order or, for rows such as the invalid node
 * one, which is raised with no arguments, the underlying cause.
 */
#include "p2p/unixfs/error.hpp"

namespace p2p::unixfs {

const boost::system::error_category& unixfs_error_category() {
    // Rows carry no code of their own, so they are matched by position: insert or move one only
    // together with its enumerator. Arguments must follow the order of the text: the missing-link
    // row takes the segment first and then the CID, as FileReader::open passes them.
    static const detail::TableCategory cat("unixfs", {"invalid dag-pb link: {}",
                                                      "invalid dag-pb link hash: {}",
                                                      "invalid dag-pb link: unexpected field {}",
                                                      "invalid dag-pb link: no hash",
                                                      "invalid dag-pb node: {}",
                                                      "invalid dag-pb node: unexpected field {}",
                                                      "invalid UnixFS mtime: {}",
                                                      "invalid UnixFS data: {}",
                                                      "invalid UnixFS data: unknown type {}",
                                                      "invalid UnixFS data: field {} has the wrong wire type",
                                                      "invalid UnixFS data: no type",
                                                      "block {} is not a UnixFS node",
                                                      "{} is a directory, not a file",
                                                      "{} is a symbolic link, not a file",
                                                      "{} is not a UnixFS file",
                                                      "no link named \"{}\" under {}",
                                                      "sharded directory {} is not supported",
                                                      "{} is not a directory",
                                                      "content of {} is longer than the {} bytes its root declares"});
    return cat;
}

}  // namespace p2p::unixfs
