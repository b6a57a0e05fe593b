// The command protocol over the server's WebSocket switch: the bytes of
// the plain protocol travel in binary messages, replies arrive as lines.
// Every command waits for its one final line ("OK ..." or "ERR ..."), in
// the order sent, so pipelined commands are matched to their replies.
const encoder = new TextEncoder();

export const kMessageBytes = 1 << 20;     // one outgoing message at most (the server's bound)
const kBufferHigh = 32 << 20;             // WebSocket bytes queued before waiting
const kBufferLow = 16 << 20;

export function isFinal(line) {
  return /^(OK|ERR)( |$)/.test(line);
}

// A name as the protocol carries it: printable ASCII as it is, other
// characters as %XX (up to U+00FF) or %uXXXX; null for characters above
// U+FFFF, which it cannot carry.
export function encodeName(name) {
  let out = "";
  for (const ch of name) {
    const code = ch.codePointAt(0);
    if (code > 0xffff) return null;
    if (code >= 0x21 && code <= 0x7e && ch !== "%") out += ch;
    else if (code <= 0xff) out += "%" + code.toString(16).toUpperCase().padStart(2, "0");
    else out += "%u" + code.toString(16).toUpperCase().padStart(4, "0");
  }
  return out;
}

export class Connection {
  constructor(url) {
    this.url = url;
    this.waiting = [];       // commands sent and not yet answered
    this.partial = "";
    this.decoder = new TextDecoder("utf-8");
    this.onLine = null;      // every line that is not a final reply
    this.onClose = null;
    this.closed = false;
    this.out = new Uint8Array(kMessageBytes);
    this.outUsed = 0;
    this.queued = 0;         // bytes handed to the WebSocket so far
    this.answered = [];      // waiters of "some reply arrived"
  }

  // Opens the connection; resolves with the greeting's reply.
  open() {
    return new Promise((resolve, reject) => {
      const ws = new WebSocket(this.url);
      ws.binaryType = "arraybuffer";
      this.ws = ws;
      this.waiting.push({ resolve, reject, lines: [] });
      ws.onmessage = (event) => this.take(event.data);
      ws.onclose = () => this.closedNow();
      ws.onerror = () => {};
    });
  }

  take(data) {
    const text = this.partial + this.decoder.decode(new Uint8Array(data), { stream: true });
    const lines = text.split("\n");
    this.partial = lines.pop();
    for (const line of lines) this.line(line.replace(/\r$/, ""));
  }

  line(line) {
    if (isFinal(line) && this.waiting.length > 0) {
      const waiter = this.waiting.shift();
      waiter.resolve({ ok: line.startsWith("OK"), text: line.replace(/^(OK|ERR) ?/, ""), line, lines: waiter.lines });
      const woken = this.answered;
      this.answered = [];
      woken.forEach((wake) => wake());
      return;
    }
    if (this.waiting.length > 0) this.waiting[0].lines.push(line);
    if (this.onLine) this.onLine(line);
  }

  closedNow() {
    if (this.closed) return;
    this.closed = true;
    const error = new Error("the server closed the connection");
    for (const waiter of this.waiting) waiter.reject(error);
    this.waiting = [];
    this.answered.forEach((wake) => wake());
    if (this.onClose) this.onClose();
  }

  // Queues bytes for sending; messages leave at kMessageBytes or flush().
  append(bytes) {
    let at = 0;
    // Whole messages straight from the caller's slice, without a copy.
    if (this.outUsed === 0) {
      while (bytes.length - at >= this.out.length && !this.closed) {
        this.ws.send(bytes.subarray(at, at + this.out.length));
        this.queued += this.out.length;
        at += this.out.length;
      }
    }
    while (at < bytes.length) {
      const take = Math.min(bytes.length - at, this.out.length - this.outUsed);
      this.out.set(bytes.subarray(at, at + take), this.outUsed);
      this.outUsed += take;
      at += take;
      if (this.outUsed === this.out.length) this.flush();
    }
  }

  flush() {
    if (this.outUsed === 0 || this.closed) return;
    this.ws.send(this.out.slice(0, this.outUsed));
    this.queued += this.outUsed;
    this.outUsed = 0;
  }

  // Sends a command line; the promise resolves with its reply.
  send(line) {
    const promise = new Promise((resolve, reject) => {
      if (this.closed) reject(new Error("the server closed the connection"));
      else this.waiting.push({ resolve, reject, lines: [] });
    });
    this.append(encoder.encode(line + "\n"));
    return promise;
  }

  command(line) {
    const promise = this.send(line);
    this.flush();
    return promise;
  }

  // Bytes handed over and not yet sent by the browser.
  get sent() {
    return this.queued - (this.ws ? this.ws.bufferedAmount : 0);
  }

  // Waits while the browser holds too much unsent data.
  async drain() {
    if (this.ws.bufferedAmount < kBufferHigh) return;
    while (!this.closed && this.ws.bufferedAmount > kBufferLow) {
      await new Promise((r) => setTimeout(r, 2));
    }
  }

  // Waits until fewer than `count` commands are unanswered.
  async below(count) {
    while (!this.closed && this.waiting.length >= count) {
      this.flush();
      await new Promise((wake) => this.answered.push(wake));
    }
  }

  close() {
    if (this.ws) this.ws.close();
  }
}
