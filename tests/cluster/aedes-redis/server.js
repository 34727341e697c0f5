// One aedes broker of several that share their state through one redis: retained messages and
// sessions in aedes-persistence-redis, the messages between the brokers through mqemitter-redis.
//
//   node server.js LISTEN-ADDRESS REDIS-HOST REDIS-PORT
//
// Listens on port 1883 of LISTEN-ADDRESS. One line on standard error, each with its unix time,
// when it listens, for each client that comes or goes, each CONNACK and each error of redis,
// which the tests read.
const [address, redisHost, redisPort] = process.argv.slice(2);
const redis = { host: redisHost, port: Number(redisPort) };
const say = (text) => process.stderr.write(`${Date.now() / 1000} ${text}\n`);
const mq = require('mqemitter-redis')(redis);
// Without a handler, an emitter error (redis gone) ends the process.
mq.state.on('error', (error) => say(`emitter error: ${error.message}`));
const persistence = require('aedes-persistence-redis')(redis);
const broker = require('aedes')({ mq, persistence });
broker.on('client', (client) => say(`client connected ${client.id}`));
// Every CONNACK with its return code: 0 accepts the session, any other refuses it.
broker.on('connackSent', (packet, client) => say(`connack ${packet.returnCode} ${client.id}`));
broker.on('clientDisconnect', (client) => say(`client disconnected ${client.id}`));
broker.on('clientError', (client, error) => say(`client error ${client.id}: ${error.message}`));
broker.on('connectionError', (client, error) => say(`connection error: ${error.message}`));
const server = require('net').createServer(broker.handle);
server.listen(1883, address, () =>
  say(`aedes ${require('aedes/package.json').version} listening on ${address}:1883`));
