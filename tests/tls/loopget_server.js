// A raw HTTPS server for the loopback client's tests: each path answers with fixed bytes.
// Usage: node loopget_server.js <pem> <M>; prints the port once it listens.
const tls = require('tls');
const fs = require('fs');
const pem = fs.readFileSync(process.argv[2]);
const M = parseInt(process.argv[3], 10);
const ok = (h, body) => Buffer.concat([Buffer.from('HTTP/1.1 200 OK\r\n' + h + '\r\n'), Buffer.from(body)]);
const fill = (n) => Buffer.alloc(n, 'z');
const routes = {
  '/plain': ok('Content-Length: 5\r\n', 'plain'),
  '/two': ok('Transfer-Encoding: chunked\r\n', '5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n'),
  '/case': ok('transfer-encoding: gzip, CHUNKED\r\n', '3\r\nabc\r\n0\r\n\r\n'),
  '/trunc': ok('Transfer-Encoding: chunked\r\n', '5\r\nhello\r\n6\r\n wor'),
  '/nozero': ok('Transfer-Encoding: chunked\r\n', '5\r\nhello\r\n'),
  '/204': Buffer.from('HTTP/1.1 204 No Content\r\n\r\n'),
  '/301': Buffer.from('HTTP/1.1 301 Moved Permanently\r\nLocation: https://x.vexo/\r\nContent-Length: 3\r\n\r\nabc'),
  '/2000': Buffer.from('HTTP/1.1 2000 OK\r\n\r\nabc'),
  '/empty': ok('Content-Length: 0\r\n', ''),
  '/m': ok('', fill(M)),
  '/m1': ok('', fill(M + 1)),
  '/huge': ok('', fill(M * 4)),
};
const srv = tls.createServer({key: pem, cert: pem}, (sock) => {
  let head = '';
  sock.on('data', (d) => {
    head += d.toString('latin1');
    if (!head.includes('\r\n\r\n')) return;
    const path = head.split(' ')[1];
    fs.appendFileSync(process.argv[2] + '.log', head.split('\r\n\r\n')[0] + '\n--\n');
    sock.end(routes[path] || Buffer.from('HTTP/1.1 404 Not Found\r\n\r\n'));
  });
  sock.on('error', () => {});
});
srv.listen(0, '127.0.0.1', () => { console.log(srv.address().port); });
