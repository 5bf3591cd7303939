// The buffer worker: runs the long buffer work of bufferOps.ts on its own thread, so that the one
// script thread the three windows share stays free for their timers and input (bufferWork.ts is
// the page's end).
import { serveBufferRequests, type BufferWorkerScope } from './bufferOps';

serveBufferRequests(globalThis as unknown as BufferWorkerScope);
