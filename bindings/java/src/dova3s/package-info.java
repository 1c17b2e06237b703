/**
 * The Java binding of libdova3s: {@link dova3s.Server} to share folders and
 * files with players on the local network, {@link dova3s.Root} for a live
 * root, {@link dova3s.Dova3sException} for a failed call, and {@link
 * dova3s.Dova3sNative} for the C interface as it is.
 */
package dova3s;
