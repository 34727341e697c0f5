// One aedes broker of several that share their state through one redis: retained messages and
// sessions in aedes-persistence-redis, the messages between the brokers through mqemitter-redis.
//
//   node server.js LISTEN-ADDRESS REDIS-HOST REDIS-PORT
//
// Listens on port 1883 of LISTEN-ADDRESS. One line on standard error, each with its unix time,
// when it listens, for each client that comes or goes, each CONNACK, each take-over and each
// error of redis, which the tests read.
const [address, redisHost, redisPort] = process.argv.slice(2);
const redis = { host: redisHost, port: Number(redisPort) };
const say = (text) => process.stderr.write(`${Date.now() / 1000} ${text}\n`);
const mq = require('mqemitter-redis')(redis);
// Without a handler, an emitter error (redis gone) ends the process.
mq.state.on('error', (error) => say(`emitter error: ${error.message}`));
// A take-over: a client's session ended because a new one with its identifier began. aedes
// closes the older client when the new one registers on the same node, and, on the message
// "$SYS/<broker id>/new/clients" that another node sends as a client registers there, the client
// of that identifier it holds. Each is logged as "takeover <client id> <where the new one is>"
// before aedes closes the older client; this listener comes before aedes's own.
let broker;
mq.on('$SYS/+/new/clients', (packet, done) => {
  const from = packet.topic.split('/')[1];
  const id = packet.payload.toString();
  const held = broker && broker.clients[id];
  if (from !== broker?.id && held && !held.closed) say(`takeover ${id} node ${from}`);
  done();
});
const persistence = require('aedes-persistence-redis')(redis);
broker = require('aedes')({ mq, persistence });
const registerClient = broker.registerClient.bind(broker);
broker.registerClient = (client) => {
  if (broker.clients[client.id]) say(`takeover ${client.id} here`);
  registerClient(client);
};
broker.on('client', (client) => say(`client connected ${client.id}`));
// Every CONNACK with its return code: 0 accepts the session, any other refuses it.
broker.on('connackSent', (packet, client) => say(`connack ${packet.returnCode} ${client.id}`));
broker.on('clientDisconnect', (client) => say(`client disconnected ${client.id}`));
broker.on('clientError', (client, error) => say(`client error ${client.id}: ${error.message}`));
broker.on('connectionError', (client, error) => say(`connection error: ${error.message}`));
const server = require('net').createServer(broker.handle);
server.listen(1883, address, () =>
  say(`aedes ${require('aedes/package.json').version} listening on ${address}:1883`));
